// The inbound message handlers of the front ends.
#include "src/impl/install_interface.h"

#include <unordered_map>

#include "src/common/base/app_logger.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/log_text.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/ipc/ipc_handlers.h"
#include "src/global_config.h"
#include "src/tool/check_environment.h"

namespace {

// These ids are bound to the handlers below. 50001 is the one id registered with the query
// responder instead of the message handler, so its answer goes back to the peer that asked.
constexpr int32_t kMsgAppInstallState = 50003;
constexpr int32_t kMsgInstallCtrl = 50002;
constexpr int32_t kQueryStopDownload = 50001;
constexpr int32_t kMsgInstallerParams = 50004;
constexpr int32_t kMsgCheckEnvironment = 50005;

// The lookup is exact and case-sensitive. A word such as "Complete" or "installed" has no entry
// here, so the 50003 handler logs it and drops it.
const std::unordered_map<std::string, std::string> kAppStateEventMap = {
    {"INIT", "app_download_start"},          {"active", "app_downloading"},
    {"waiting", "app_download_waiting"},     {"paused", "app_download_pause"},
    {"complete", "app_download_complete"},   {"removed", "app_download_removed"},
    {"error", "app_download_error"},         {"BeginInstall", "app_install_start"},
    {"Installing", "app_installing"},        {"Installed", "app_install_complete"},
    {"InstallError", "app_install_error"},   {"BeginUninstall", "app_uninstall_start"},
    {"UnInstalling", "app_uninstalling"},    {"EndUninstall", "app_uninstall_complete"},
    {"UnInstallError", "app_uninstall_error"}, {"NeedUpdate", "app_need_update"},
    {"BeginLaunch", "app_launch_start"},     {"CompleteLaunch", "app_launch_complete"},
    {"LaunchError", "app_launch_error"},
};

// A payload is the JSON value of the data member (a string holding JSON text is a string).
nlohmann::json PayloadOf(const ipc::IpcPacketPtr& packet) { return packet ? packet->data : nlohmann::json(); }

// What the log's per-source limit counts the lines about a message under: a peer can send one id
// as often as it likes.
constexpr const char* kLogSource50003 = "message 50003";
constexpr const char* kLogSource50002 = "message 50002";
constexpr const char* kLogSource50001 = "query 50001";
constexpr const char* kLogSource50004 = "message 50004";
constexpr const char* kLogSource50005 = "message 50005";

// Parses the payload; logs "Json parse error, please check <name>, <why>" and gives nothing on failure.
template <typename T>
std::optional<T> Parse(const ipc::IpcPacketPtr& packet, const char* name, const char* log_source) {
  try {
    // The value starts value-initialized, so any member the reader leaves alone keeps its default.
    T value{};
    from_json(PayloadOf(packet), value);
    return value;
  } catch (const std::exception& e) {
    APP_LOG_LIMITED(log_source, "Json parse error, please check {}, {}", name, base::LogText(e.what()));
    return std::nullopt;
  }
}

// With its default error handler, nlohmann's dump throws on a string that is not valid UTF-8. The
// log line then shows the placeholder, and the handler goes on to parse.
std::string DumpData(const ipc::IpcPacketPtr& packet) {
  try {
    return packet ? packet->data.dump() : "null";
  } catch (const std::exception&) {
    return "<not utf-8>";
  }
}

}  // namespace

// The pointer refers into the static map, so it stays valid for the whole program. It is nullptr
// for any word without an entry.
const std::string* AppStateEvent(const std::string& status) {
  auto it = kAppStateEventMap.find(status);
  return it == kAppStateEventMap.end() ? nullptr : &it->second;
}

void IInstallNotify::InitIpc(const std::weak_ptr<IInstallNotify>& notify) {
  auto& context = ipc::IpcContext::Instance();
  auto& handlers = context.msg_handler();

  // The handler fails in two ways before it ever locks the front end: the payload cannot be
  // parsed, or its status has no event. Only a mapped status reaches NotifyAppInstallCtrl.
  handlers.Register(kMsgAppInstallState, [notify](ipc::IpcPacketPtr packet) {
    auto state = Parse<InstallerAppInstallState>(packet, "InstallerAppInstallState", kLogSource50003);
    if (!state) return false;
    const std::string* event = AppStateEvent(state->status);
    if (!event) {
      APP_LOG_LIMITED(kLogSource50003, "Ignore handle status in installer, status:{}", base::LogText(state->status));
      return false;
    }
    AppInstallCtrlInfo info;
    info.pkgname = state->pkgname;
    info.state = *event;
    info.percent = state->percent;
    info.completed_length = state->completedLength;
    info.total_length = state->totalLength;
    info.download_speed = state->downloadSpeed;
    info.engine_progress = state->engineProgress;
    // A missing gameType becomes 0 and a missing engine_name becomes "UNKNOWN", so the front end
    // gets both fields on every event.
    info.game_type = state->gameType.value_or(0);
    info.engine_name = state->engine_name.value_or("UNKNOWN");
    info.code = state->code;
    const std::shared_ptr<IInstallNotify> self = notify.lock();
    if (!self) return false;
    self->NotifyAppInstallCtrl(info);
    return true;
  });

  // A user control from a peer is parsed and passed unchanged to OnUserInstallCtrl. It returns
  // false when either the parse or the lock fails.
  handlers.Register(kMsgInstallCtrl, [notify](ipc::IpcPacketPtr packet) {
    auto ctrl = Parse<InstallCtrl>(packet, "InstallCtrl", kLogSource50002);
    const std::shared_ptr<IInstallNotify> self = notify.lock();
    if (!ctrl || !self) return false;
    self->OnUserInstallCtrl(*ctrl);
    return true;
  });

  // The option is read once, when the handlers are registered. Changing install_action later
  // neither adds this query nor removes it.
  if (GlobalConfig::GetInstance().options().install_action == 1) {
    // Every path returns null, so the asking peer gets no data either way. Passing on the stop is
    // the only effect.
    context.query_responser().Register(kQueryStopDownload, [notify](const nlohmann::json& data) -> nlohmann::json {
      try {
        QueryStopDownload query{};
        // A null query leaves channel_id empty. Two optionals compare equal only when both are
        // empty or both hold the same number: a query of 7 against a configured 7 goes on, while a
        // query of 7 with nothing configured returns null.
        if (!data.is_null()) from_json(data, query);
        const InstallerOptions& options = GlobalConfig::GetInstance().options();
        const auto& configured = options.install_config.channel_id;
        if (query.channel_id != configured) return nullptr;
        // A stop with code 2 is built only when an app id is configured too. It carries the global
        // app id and the configured product as its source.
        if (!options.install_config.app_id) return nullptr;
        InstallCtrl ctrl;
        ctrl.code = 2;
        ctrl.app_id = GlobalConfig::GetInstance().AppId();
        ctrl.source = options.sdk_product;
        if (const std::shared_ptr<IInstallNotify> self = notify.lock()) self->OnUserInstallCtrl(ctrl);
      } catch (const std::exception& e) {
        APP_LOG_LIMITED(kLogSource50001, "Json parse error, please check QueryStopDownload, {}",
                        base::LogText(e.what()));
      }
      return nullptr;
    });
  }

  // The raw payload is logged before it is parsed, so a malformed params message still shows up in
  // the log.
  handlers.Register(kMsgInstallerParams, [notify](ipc::IpcPacketPtr packet) {
    APP_LOG_LIMITED(kLogSource50004, "InstallParamsChange: {}", base::LogText(DumpData(packet)));
    auto params = Parse<InstallerParams>(packet, "InstallerParams", kLogSource50004);
    const std::shared_ptr<IInstallNotify> self = notify.lock();
    if (!params || !self) return false;
    self->NotifyInstallerParams(*params);
    return true;
  });

  handlers.Register(kMsgCheckEnvironment, [notify](ipc::IpcPacketPtr packet) {
    APP_LOG_LIMITED(kLogSource50005, "check envrionment: {}", base::LogText(DumpData(packet)));
    auto result = Parse<CheckEnvironmentResultMessage>(packet, "CheckEnvironmentResultMessage", kLogSource50005);
    if (!result) return false;
    InstallCtrlInfo info;
    // Result 1 only calls RecordEnvironmentCheckWorkingMessage and tells the front end nothing.
    // Results 2, 3 and 4 become control codes 10, 9 and 12, and only 4 carries the message. Any
    // other value is accepted with true and ignored.
    switch (result->result) {
      case 1:
        RecordEnvironmentCheckWorkingMessage();
        return true;
      case 2:
        info.code = kCtrlEnvCheckCancelled;
        break;
      case 3:
        info.code = kCtrlEnvCheckPassed;
        break;
      case 4:
        info.code = kCtrlEnvCheckFailed;
        info.message = result->msg;
        break;
      default:
        return true;
    }
    if (const std::shared_ptr<IInstallNotify> self = notify.lock()) self->NotifyInstallCtrl(info);
    return true;
  });
}
