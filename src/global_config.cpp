/*
 * Holds the installer's configuration in a never-destroyed singleton built from the process
 * arguments. The constructor registers the 31 options and parses them. Init then builds the
 * install source JSON from a continue task, a hook, the embedded resource or a built-in default,
 * and merges the from-source patch into it. It reads the result into InstallConfig and only
 * afterwards applies the command-line options, so the options override the JSON. Accessors layer
 * the session's app override and user choices over that record, and product checks are computed on
 * first use and cached for the process.
 */
#include "src/global_config.h"

#include <system_error>
#include <utility>

#include "platform/files/file_info.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/process/process.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/command_line_util.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/setting_switch.h"
#include "src/common/base/url_util.h"

namespace {

using platform::text::WideToUtf8;

// The options, in their order of registration.
enum class Kind { kInt, kUint64, kWString };
struct OptionDef {
  const char* name;
  Kind kind;
};
// Each entry is registered with the parser under its name and type. The static_assert keeps the
// table at 31 entries, so adding an option also means changing that count.
constexpr OptionDef kOptions[] = {
    {"force-channel", Kind::kUint64},
    {"mode", Kind::kInt},
    {"pullup-type", Kind::kInt},
    {"show-install-tips", Kind::kInt},
    {"disable-self-update", Kind::kInt},
    {"full-install", Kind::kInt},
    {"auto-start-market", Kind::kInt},
    {"client-type", Kind::kInt},
    {"create-desktop-link", Kind::kInt},
    {"create-start-menu-link", Kind::kInt},
    {"engine-type", Kind::kInt},
    {"install-action", Kind::kInt},
    {"install-ui", Kind::kInt},
    {"app-install-mode", Kind::kInt},
    {"auto-authorize", Kind::kInt},
    {"auto-continue-install", Kind::kInt},
    {"install-by-sdk", Kind::kInt},
    {"check-environment", Kind::kInt},
    {"install-product-type", Kind::kInt},
    {"app-id", Kind::kWString},
    {"from-source", Kind::kWString},
    {"install-directory", Kind::kWString},
    {"from", Kind::kInt},
    {"download-directory", Kind::kWString},
    {"pseudo-protocol", Kind::kWString},
    {"sdk-product", Kind::kWString},
    {"window-config", Kind::kWString},
    {"use-outer-resource", Kind::kInt},
    {"parent-installer-window-handle", Kind::kUint64},
    {"window-top", Kind::kInt},
    {"window-left", Kind::kInt},
};
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == 31);

void SetBit(std::uint32_t& flags, std::uint32_t bit, bool on) {
  if (on) flags |= bit;
  else flags &= ~bit;
}

}  // namespace

GlobalConfig::GlobalConfig(const std::vector<std::wstring>& argv) {
  for (const OptionDef& o : kOptions) {
    switch (o.kind) {
      case Kind::kInt: option_parser_.AddInt(o.name); break;
      case Kind::kUint64: option_parser_.AddUint64(o.name); break;
      case Kind::kWString: option_parser_.AddWString(o.name); break;
    }
  }
  // Unknown options and unreadable values are skipped; the installer goes on with the rest.
  option_parser_.Parse(argv);
  // At this point the install config is still the default record. InitInstallConfig sets the main
  // version again once the JSON has been read.
  session_.SetMainVersion(options_.install_config.cobblet_main_version.value_or(""));
}

GlobalConfig& GlobalConfig::GetInstance() {
  // Never destroyed: threads that outlive main may still read it.
  static GlobalConfig* const config = new GlobalConfig(platform::cmdline::CurrentProcessArguments());
  return *config;
}

GlobalConfigHooks& GlobalConfig::Hooks() {
  // Also never destroyed. Every use of a hook in this file checks that it is set before calling
  // it.
  static GlobalConfigHooks* const hooks = new GlobalConfigHooks();
  return *hooks;
}

void GlobalConfig::ParseCmd() {
  const platform::cmdline::OptionParser& p = option_parser_;
  InstallerOptions& o = options_;
  InstallConfig& rec = o.install_config;
  // The parser skipped these; the options concerned keep their defaults.
  for (const std::string& error : p.Errors()) APP_LOG("command line: {}", error);

  // force-channel replaces the channel from the JSON and logs the previous value next to the new
  // one. An unreadable value falls back to 0.
  if (p.Exist("force-channel")) {
    const std::uint64_t origin = rec.channel_id.value_or(0);
    rec.channel_id = p.GetUint64("force-channel").value_or(0);
    APP_LOG("[ForceChannel][Origin]:{} [Force]: {}", origin, *rec.channel_id);
  }
  // When an option is present but yields no value, value_or supplies the fallback: 0 for most
  // options and -1 for client-type.
  if (p.Exist("install-directory")) o.install_directory_option = p.GetWString("install-directory").value_or(L"");
  if (p.Exist("pullup-type")) rec.pullup_type = p.GetInt("pullup-type").value_or(0);
  if (p.Exist("mode")) rec.install_mode = p.GetInt("mode").value_or(0);
  if (p.Exist("show-install-tips")) o.show_install_tips = p.GetInt("show-install-tips").value_or(0) != 0;
  if (p.Exist("disable-self-update")) o.disable_self_update = p.GetInt("disable-self-update").value_or(0) != 0;
  if (p.Exist("full-install")) o.full_install = p.GetInt("full-install").value_or(0) != 0;
  // Unlike the other options, an unreadable auto-start-market clears the field instead of writing
  // 0, leaving it unset.
  if (p.Exist("auto-start-market")) {
    if (std::optional<int> v = p.GetInt("auto-start-market")) {
      rec.auto_start_market = static_cast<std::uint32_t>(*v);
    } else {
      rec.auto_start_market.reset();
    }
  }
  if (p.Exist("client-type")) rec.client_type = p.GetInt("client-type").value_or(-1);
  if (p.Exist("create-desktop-link")) {
    rec.create_desktop_link = static_cast<std::uint32_t>(p.GetInt("create-desktop-link").value_or(0));
  }
  if (p.Exist("create-start-menu-link")) {
    rec.create_start_menu_link = static_cast<std::uint32_t>(p.GetInt("create-start-menu-link").value_or(0));
  }
  if (p.Exist("app-id")) rec.app_id = WideToUtf8(p.GetWString("app-id").value_or(L""));
  if (p.Exist("check-environment")) {
    // check-environment and install-product-type can set or clear their bit, so they can switch
    // off a bit that ctrl_code turned on.
    SetBit(o.flags, kFlagRequestEnvTest, p.GetInt("check-environment").value_or(0) != 0);
  }
  if (p.Exist("install-product-type")) {
    SetBit(o.flags, kFlagRelateEngine, p.GetInt("install-product-type").value_or(0) != 0);
  }
  // Only the value 1 sets kFlagShowProgress. Any other value leaves the bit as ctrl_code left it.
  if (p.Exist("app-install-mode") && p.GetInt("app-install-mode").value_or(0) == 1) {
    SetBit(o.flags, kFlagShowProgress, true);
  }
  if (p.Exist("pseudo-protocol")) {
    rec.client_pseudo_protocol = WideToUtf8(p.GetWString("pseudo-protocol").value_or(L""));
  }
  if (p.Exist("auto-authorize")) rec.auto_authorize = p.GetInt("auto-authorize").value_or(0);
  if (p.Exist("download-directory")) o.download_directory_option = p.GetWString("download-directory").value_or(L"");
  if (p.Exist("engine-type")) o.engine_type = p.GetInt("engine-type").value_or(0);
  if (p.Exist("install-action")) o.install_action = p.GetInt("install-action").value_or(0);
  if (p.Exist("install-ui")) o.install_ui = p.GetInt("install-ui").value_or(0);
  if (p.Exist("sdk-product")) o.sdk_product = WideToUtf8(p.GetWString("sdk-product").value_or(L""));
  if (p.Exist("window-config")) o.window_config = WideToUtf8(p.GetWString("window-config").value_or(L""));
  if (p.Exist("from")) o.from = p.GetInt("from").value_or(0);
  if (p.Exist("install-by-sdk")) o.install_by_sdk = p.GetInt("install-by-sdk").value_or(0);
  // Only the value 1 turns use_outer_resource on. Any other number leaves it off.
  if (p.Exist("use-outer-resource")) o.use_outer_resource = p.GetInt("use-outer-resource").value_or(0) == 1;
  if (p.Exist("parent-installer-window-handle")) {
    o.parent_installer_window = p.GetUint64("parent-installer-window-handle").value_or(0);
  }
  if (p.Exist("window-top")) o.window_top = p.GetInt("window-top").value_or(0);
  if (p.Exist("window-left")) o.window_left = p.GetInt("window-left").value_or(0);

  APP_LOG("[PullupType]: {} [InstallMode]: {} [install_from_sdk]: {}", rec.pullup_type.value_or(0),
          rec.install_mode.value_or(0), o.install_by_sdk);
}

bool GlobalConfig::IsAppInstall() const {
  const InstallConfig& record = options_.install_config;
  const std::string app_id = AppId();
  // An empty app id, or one under the com.zarurevur.install. prefix, is never an app install. Any
  // other id is one unless app_pullup_type is present and equals 2; an unset field counts as an
  // app install.
  if (app_id.empty() || app_id.starts_with("com.zarurevur.install.")) return false;
  return !record.app_pullup_type || *record.app_pullup_type != 2;
}

bool GlobalConfig::IsSdkSource() const {
  const InstallConfig& record = options_.install_config;
  // Needs the exact text; a case difference or an unset field gives false.
  return record.source_trace && *record.source_trace == "ZarureVur";
}

void GlobalConfig::SetInstallSource(std::string text) {
  // Both copies receive the same text. install_source_copy is what the events report as
  // from_source.
  options_.install_source_copy = text;
  options_.install_source_text = std::move(text);
}

InstallConfig GlobalConfig::EffectiveInstallConfig() const {
  InstallConfig config = options_.install_config;
  // A negative session choice means the user made none, and the JSON value stays. A value of 0 or
  // more replaces it: for example, a choice of 0 turns off a link the JSON enabled.
  const auto apply = [](const std::atomic<int>& choice, std::optional<std::uint32_t>* value) {
    const int chosen = choice.load();
    if (chosen >= 0) *value = static_cast<std::uint32_t>(chosen);
  };
  apply(session_.desktop_link_choice, &config.create_desktop_link);
  apply(session_.start_menu_link_choice, &config.create_start_menu_link);
  apply(session_.auto_start_choice, &config.auto_start_market);
  // Each override field replaces the record's field only when present; absent fields keep the JSON
  // values.
  AppOverride app = session_.GetAppOverride();
  if (app.app_id) config.app_id = std::move(app.app_id);
  if (app.display_name) config.display_name = std::move(app.display_name);
  if (app.app_type) config.app_type = app.app_type;
  if (app.client_pseudo_protocol) config.client_pseudo_protocol = std::move(app.client_pseudo_protocol);
  return config;
}

std::string GlobalConfig::AppId() const {
  AppOverride app = session_.GetAppOverride();
  // The override wins. Without one, an unset app id in the record gives an empty string.
  return app.app_id ? std::move(*app.app_id) : options_.install_config.app_id.value_or("");
}

std::string GlobalConfig::DisplayName() const {
  AppOverride app = session_.GetAppOverride();
  return app.display_name ? std::move(*app.display_name) : options_.install_config.display_name.value_or("");
}

int GlobalConfig::AppType() const {
  const AppOverride app = session_.GetAppOverride();
  return app.app_type ? *app.app_type : options_.install_config.app_type.value_or(0);
}

std::string GlobalConfig::ClientPseudoProtocol() const {
  AppOverride app = session_.GetAppOverride();
  return app.client_pseudo_protocol ? std::move(*app.client_pseudo_protocol)
                                    : options_.install_config.client_pseudo_protocol.value_or("");
}

// Each product check is answered once per process (the first answer stored wins); the answer is
// worked out outside the lock, since one check asks another.
bool GlobalConfig::Remembered(std::optional<bool> ProductChecks::*answer, const std::function<bool()>& compute) {
  {
    std::lock_guard<std::mutex> lock(checks_.mutex);
    if (checks_.*answer) return *(checks_.*answer);
  }
  // std::mutex is not recursive, so holding the lock across compute would deadlock when
  // IsStoreFullyInstalled asks IsStoreInstalled. Two threads may both compute; the second store is
  // skipped, so both return the first stored answer.
  const bool value = compute();
  std::lock_guard<std::mutex> lock(checks_.mutex);
  if (!(checks_.*answer)) checks_.*answer = value;
  return *(checks_.*answer);
}

void GlobalConfig::ResetProductChecksForTesting() {
  std::lock_guard<std::mutex> lock(checks_.mutex);
  checks_.installed.reset();
  checks_.fully.reset();
  checks_.not_fully.reset();
}

bool GlobalConfig::IsStoreInstalled() {
  return Remembered(&ProductChecks::installed, [] {
    const MultiInst& mi = MultiInst::GetInstance();
    return mi.GetMainVersion() != L"1.0.0.0" && mi.CheckEngineInstalled();
  });
}

bool GlobalConfig::IsStoreFullyInstalled() {
  return Remembered(&ProductChecks::fully, [this] {
    if (!IsStoreInstalled()) return false;
    const MultiInst& mi = MultiInst::GetInstance();
    if (platform::files::Exists(platform::machine::winpath::Join(mi.GetComponentVersionPath(kComponentEmulator, false),
                                                                 L"store_ui_dll.dll"))) {
      return true;
    }
    if (base::RegReadQword(base::kHkeyCurrentUser, mi.GetRegistryKey(kComponentEmulator), L"BrandCode", 0) == 10) {
      return false;
    }
    return base::CompareVersion(mi.GetMainVersion(), L"3.0.87.0") < 0;
  });
}

bool GlobalConfig::IsStoreInstalledNotFully() {
  // Built from the two other cached checks but kept in its own slot, which
  // ResetProductChecksForTesting clears along with the other two.
  return Remembered(&ProductChecks::not_fully, [this] { return IsStoreInstalled() && !IsStoreFullyInstalled(); });
}

std::string GlobalConfig::GetInstallerVersion() {
  // The file version is read once; later calls return the cached copy.
  static const std::string version = ::GetSelfFileVersion();
  return version;
}

bool GlobalConfig::Init() {
  // Order matters. The JSON is read first, then ParseCmd overrides it, and the directory hook sees
  // the result of both.
  InitInstallConfig();
  ParseCmd();
  if (hooks().init_default_directory) hooks().init_default_directory(options_, session_);

  const InstallConfig& record = options_.install_config;
  const std::string& protocol = record.client_pseudo_protocol ? *record.client_pseudo_protocol : std::string();
  // rid is taken from the pseudo-protocol's query. With no protocol, options_.rid keeps its
  // previous value; with a protocol that has no rid, it becomes empty.
  if (!protocol.empty()) {
    const base::UrlQuery query = base::ParseUrlQuery(protocol);
    auto it = query.params.find("rid");
    options_.rid = it == query.params.end() ? std::string() : it->second;
  }

  APP_LOG("install version: {}", GetInstallerVersion());

  // Only when the store is not installed are ChannelId and InstallSource written under the main
  // component's key. A supply id already known to MultiInst takes precedence over the channel from
  // the config.
  if (!IsStoreInstalled()) {
    const MultiInst& mi = MultiInst::GetInstance();
    const std::wstring key = mi.GetRegistryKey(kComponentMain);
    APP_LOG("set channel id: {}", record.channel_id.value_or(0));
    const std::optional<std::uint32_t> supply_id = mi.GetSupplyId();
    const std::uint64_t channel =
        supply_id ? *supply_id : static_cast<std::uint32_t>(record.channel_id.value_or(0));
    base::RegWriteQword(base::kHkeyLocalMachine, key, L"ChannelId", channel);
    // The stored text, in which any pseudo-protocol value has already been emptied.
    base::RegWriteString(base::kHkeyLocalMachine, key, L"InstallSource",
                         platform::text::Utf8ToWide(options_.install_source_text));
  }
  return true;
}

void GlobalConfig::ReadInstallConfig() {
  std::string text;
  if (hooks().request_install_source) {
    // The hook is asked with a source id derived from this executable's path.
    const std::string source_id = install_source::SourceIdFromPath(platform::process::CurrentExePath());
    text = hooks().request_install_source(source_id);
  }
  // An empty answer from the hook counts as none and falls through to the embedded resource, then
  // to the built-in text.
  if (text.empty()) {
    if (auto res = platform::resources::FindResource(install_source::kResourceType, install_source::kResourceId)) {
      text.assign(reinterpret_cast<const char*>(res->data()), res->size());
    }
  }
  if (text.empty()) {
    APP_LOG("get install source from resource failed! use default");
    text = std::string(install_source::DefaultText());
  }
  SetInstallSource(std::move(text));
}

bool GlobalConfig::InitInstallConfig() {
  // A continued install takes its install source from the saved task instead of the hook or the
  // resource.
  if (option_parser_.Exist("auto-continue-install")) {
    options_.app_detail_wanted = true;
    std::optional<GlobalConfigHooks::ContinueTask> task;
    if (hooks().read_continue_task) task = hooks().read_continue_task();
    // Only counts 1 and 2 are accepted. A missing task or any other count reports with 5 as the
    // first argument and returns before any JSON is read, so the config keeps its defaults.
    if (!task || (task->count != 1 && task->count != 2)) {
      APP_LOG("auto continue install but not find task info. abort!!");
      if (hooks().report_auto_continue) {
        hooks().report_auto_continue(5, 0, task ? task->installer_param : std::string(),
                                     task ? task->count : 0, 0);
      }
      return false;
    }
    SetInstallSource(task->installer_param);
    options_.continue_count = task->count;
    // The task is removed once taken, so a later start does not find it again.
    if (hooks().remove_continue_task) hooks().remove_continue_task(task->installer_param, task->count);
  } else {
    ReadInstallConfig();
  }

  const std::string text = options_.install_source_text;
  APP_LOG("install source: {}", text);

  nlohmann::json source;
  try {
    // A document that fails to parse becomes null, and the steps below work on that null value.
    source = base::ParseJson(text);
  } catch (const std::exception& e) {
    APP_LOG("parse install json failed: {} raw: {}", e.what(), text);
    source = nullptr;
  }

  if (option_parser_.Exist("from-source")) {
    const std::string from_source = platform::text::WideToUtf8(option_parser_.GetWString("from-source").value_or(L""));
    APP_LOG("from source cmd: {}", from_source);
    bool merged = false;
    try {
      const nlohmann::json patch = base::ParseJson(from_source);
      // An app_id in the patch asks for app details even if the merge itself then fails.
      if (patch.is_object() && patch.contains("app_id")) options_.app_detail_wanted = true;
      merged = install_source::Merge(source, patch);
    } catch (const std::exception&) {
      merged = false;
    }
    if (!merged) APP_LOG("merge install json failed. raw: {}", from_source);
  }

  try {
    InstallConfig record;
    // If from_json or Dump throws, the previous record and the unmerged text both stay in place.
    from_json(source, record);
    std::string merged_text = install_source::Dump(source);
    // The record and the text are replaced together, and only after both conversions have
    // succeeded.
    options_.install_config = std::move(record);
    SetInstallSource(std::move(merged_text));
  } catch (const std::exception& e) {
    APP_LOG("json to struct error");
    APP_LOG("{}", e.what());
  }
  APP_LOG("install source after merge: {}", options_.install_source_text);

  InstallConfig& record = options_.install_config;
  if (record.carousel_image_url) session_.AddCarouselImages(*record.carousel_image_url);

  // The pseudo-protocol is handed to the store, never kept in the stored install source: its
  // value is emptied in the document (the key stays), which is then written out again.
  if (record.client_pseudo_protocol && !record.client_pseudo_protocol->empty() &&
      source.is_object() && source.contains("client_pseudo_protocol")) {
    // The record keeps its copy of the protocol, so Init can still read rid from it.
    source["client_pseudo_protocol"] = "";
    SetInstallSource(install_source::Dump(source));
  }

  if ((!record.cobblet_main_version || *record.cobblet_main_version == "1.0.0.0") &&
      IsStoreInstalled()) {
    record.cobblet_main_version = platform::text::WideToUtf8(MultiInst::GetInstance().GetMainVersion());
  }

  session_.SetMainVersion(record.cobblet_main_version.value_or(""));

  // ctrl_code replaces all flag bits here. ParseCmd runs later and can set or clear single bits on
  // top of it.
  options_.flags = record.ctrl_code.value_or(0);
  return true;
}
