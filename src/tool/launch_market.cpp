/*
 * Builds the store's pseudo-protocol URLs from the effective install config and the install source
 * text (a JSON object whose extra_info and report_info sections feed the URL's query). Each Launch
 * function returns false, without launching, when a config field it needs is unset. Each passes
 * its URL to LaunchMarketEx, which tries the running store over IPC first and otherwise starts the
 * store's program with the URL on its command line. A pullup_type of 1 is the only value that
 * makes the launch non-silent.
 */
#include "src/tool/launch_market.h"

#include <fmt/format.h>

#include "platform/machine/win_path.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/command_line_util.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/process_util.h"
#include "src/common/base/shell_util.h"
#include "src/common/base/string_conv.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/ipc/ipc_packet.h"
#include "src/global_config.h"

namespace {

// The message id under which the running store receives a pseudo-protocol URL in the "content"
// field.
constexpr int32_t kPseudoProtocolMsgId = 10003;

// Serialises, then URL-encodes, so that a whole JSON document travels as one query value.
std::string Encode(const nlohmann::json& j) { return base::UrlEncode(j.dump()); }

// Merges `source` into `target`: objects meeting objects merge, everything else replaces.
void MergeInto(nlohmann::json& target, const nlohmann::json& source) {
  // For example, merging {"a":{"y":3},"b":{"z":4}} into {"a":{"x":1},"b":2} gives
  // {"a":{"x":1,"y":3},"b":{"z":4}}.
  for (auto it = source.begin(); it != source.end(); ++it) {
    if (it.value().is_object() && target.contains(it.key()) && target[it.key()].is_object()) {
      MergeInto(target[it.key()], it.value());
    } else {
      target[it.key()] = it.value();
    }
  }
}

// GetExtraInfo may return null; assigning a key turns it into an object. A non-object extra_info
// makes operator[] throw, and it is then returned unchanged.
nlohmann::json WithSource(bool with_env_check, bool show_env_check) {
  nlohmann::json extra = GetExtraInfo();
  try {
    extra["source"] = "installer";
    if (with_env_check) extra["show_env_check"] = show_env_check;
  } catch (const nlohmann::json::exception& e) {
    APP_LOG("json insert fail, message: {}", e.what());
  }
  return extra;
}

}  // namespace

// Null when the source text is empty, does not parse, is not an object or lacks extra_info;
// otherwise extra_info as it stands, of any JSON type.
nlohmann::json GetExtraInfo() {
  const std::string text = GlobalConfig::GetInstance().options().install_source_text;
  if (text.empty()) return nullptr;
  try {
    auto j = base::ParseJson(text);
    if (j.is_object() && j.contains("extra_info")) return j["extra_info"];
  } catch (const std::exception& e) {
    APP_LOG("json parse fail, message: {}", e.what());
  }
  return nullptr;
}

// Starts from the environment-check options and merges the source text's report_info over them; on
// any parse or type failure the options are returned alone.
std::string GetReportInfo() {
  nlohmann::json result = GetEnvCheckOptions();
  const std::string text = GlobalConfig::GetInstance().options().install_source_text;
  if (text.empty()) return result.dump();
  try {
    auto j = base::ParseJson(text);
    if (j.is_object() && j.contains("report_info")) {
      const auto& info = j["report_info"];
      // Thrown so that the catch below logs it and leaves result as the environment-check options
      // alone.
      if (!info.is_object()) throw nlohmann::json::type_error::create(302, "report_info is not an object", &info);
      MergeInto(result, info);
    }
  } catch (const std::exception& e) {
    APP_LOG("json parse fail, message: {}", e.what());
  }
  return result.dump();
}

// Empty when extra_info is not an object, has no apk_channel, or its apk_channel is not a string.
std::string GetApkChannel() {
  auto extra = GetExtraInfo();
  if (!extra.is_object() || !extra.contains("apk_channel")) return {};
  try {
    return extra["apk_channel"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    APP_LOG("json parse fail, message: {}", e.what());
  }
  return {};
}

bool LaunchMarketInstallApp(bool show_env_check) {
  const InstallConfig c = GlobalConfig::GetInstance().EffectiveInstallConfig();
  // All five fields are required; apk_channel is the only value that may be empty in the URL.
  if (!c.client_type || !c.app_type || !c.app_id || !c.channel_id || !c.pullup_type) return false;
  const nlohmann::json extra = WithSource(true, show_env_check);
  const bool is_new_install = !GlobalConfig::GetInstance().IsStoreInstalled();
  // Unlike the other URLs, report_info here holds only the environment-check options, without the
  // source text's report_info.
  const std::string report_info = Encode(nlohmann::json(GetEnvCheckOptions()));
  const std::string url = fmt::format(
      "Playnook://app/installAndNoticeDownloader?kivo_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      *c.channel_id, base::UrlEncode(*c.app_id), *c.app_type, base::UrlEncode(GetApkChannel()), *c.client_type,
      Encode(extra), report_info, is_new_install);
  APP_LOG("send install app protocol {}", url);
  return LaunchMarketEx(url, *c.pullup_type != 1);
}

bool LaunchMarketWithApp(std::string& protocol) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  const InstallConfig c = config.EffectiveInstallConfig();
  if (!c.pullup_type || !c.client_type || !c.app_type || !c.app_id || !c.channel_id) return false;
  // For example, pullup_type 2 gives silent=1, and so does pullup_type 1 with either flag set;
  // pullup_type 1 with neither flag gives 0.
  const int silent =
      (*c.pullup_type == 2 || options.HasFlag(kFlagRelateEngine) || options.HasFlag(kFlagShowProgress)) ? 1 : 0;
  const nlohmann::json extra = WithSource(false, false);
  const bool is_new_install = !config.IsStoreInstalled();
  const int app_pullup_type = c.app_pullup_type.value_or(2);
  // protocol is written before the launch, so the caller has the URL even when the launch fails;
  // on an early return it is left untouched.
  protocol = fmt::format(
      "Playnook://app/callAppAutoAdaptiveEnv?kivo_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}&is_new_install={}",
      *c.channel_id, base::UrlEncode(*c.app_id), *c.app_type, Encode(extra), base::UrlEncode(GetReportInfo()), silent,
      app_pullup_type, *c.client_type, base::UrlEncode(options.window_config), is_new_install);
  return LaunchMarketEx(protocol, *c.pullup_type != 1);
}

bool LaunchMarket(std::string& protocol) {
  // Reads the options' own install_config rather than the effective one used by the other
  // builders.
  const auto& c = GlobalConfig::GetInstance().options().install_config;
  if (!c.pullup_type || !c.client_type || !c.channel_id) return false;
  // pullup_type 1 gives silent=0 and tray=1, 3 gives silent=1 and tray=0, and any other value
  // gives 1 for both.
  const int silent = *c.pullup_type == 1 ? 0 : 1;
  const int tray = *c.pullup_type == 3 ? 0 : 1;
  protocol = fmt::format(
      "Playnook://client/windowActive?kivo_downloader_channel_id={}&report_info={}&silent={}&client_type={}&tray={}",
      *c.channel_id, base::UrlEncode(GetReportInfo()), silent, *c.client_type, tray);
  APP_LOG("LaunchMarket:{}", protocol);
  return LaunchMarketEx(protocol, *c.pullup_type != 1);
}

bool LaunchMarketEx(const std::string& protocol, bool silent) {
  APP_LOG("LaunchMarketEx:{}", protocol);
  // IPC is tried only when the store's process is running; a failed send falls through to starting
  // the program.
  if (base::IsProcessRunning(L"Playnook.exe") != 0) {
    auto packet = ipc::MakePacket(ipc::kPralAppstore, kPseudoProtocolMsgId, nlohmann::json{{"content", protocol}}, true);
    if (ipc::SendPacket(packet, true)) return true;
    APP_LOG("ipc pseudo protocol fail, protocol_string: {}", protocol);
  }
  std::map<std::string, std::string> options{{"from", "1002"}, {"pseudo-protocol", protocol}};
  // A present but empty silent option is what marks a silent start.
  if (silent) options["silent"] = "";
  const std::wstring params = base::BuildCommandLine(options);
  const std::wstring folder = MultiInst::GetInstance().GetComponentVersionPath(kComponentEmulator, false);
  const std::wstring store = platform::machine::winpath::Join(folder, L"Playnook.exe");
  const uint32_t error = base::ShellExecuteAndWait(store, params, nullptr, false, folder, base::kSwShowNormal, 0);
  // Any nonzero error from starting the program counts as failure; zero is success.
  if (error != 0) {
    APP_LOG("execute store fail, error_code: {}, protocol_string: {}", error, protocol);
    return false;
  }
  return true;
}

bool LaunchMarketByConfig(bool show_env_check) {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  InstallSession& session = GlobalConfig::GetInstance().session();
  // Any install_by_sdk other than 1 takes the install-app URL; only 1 uses the configured
  // pseudo-protocol verbatim.
  if (options.install_by_sdk != 1) return LaunchMarketInstallApp(show_env_check);
  const InstallConfig c = GlobalConfig::GetInstance().EffectiveInstallConfig();
  if (!c.client_pseudo_protocol || !c.pullup_type) return false;
  const std::string protocol = *c.client_pseudo_protocol;
  // Set before the launch, so it stays true even when LaunchMarketEx fails.
  session.store_launched = true;
  return LaunchMarketEx(protocol, *c.pullup_type != 1);
}
