#include "src/install_config.h"

#include <limits>
#include <utility>

#include "platform/machine/win_path.h"
#include "platform/process/process.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/global_config.h"

namespace {

using nlohmann::json;

[[noreturn]] void WrongType(const char* key, const json& value) {
  throw InstallConfigTypeError(fmt::format("install source key {} has the wrong type ({})", key,
                                           value.type_name()));
}

// Integers only: JSON numbers without a fraction, within [lo, hi].
template <typename T>
T ReadInteger(const char* key, const json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) WrongType(key, v);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        WrongType(key, v);
      }
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        WrongType(key, v);
      }
    }
    return static_cast<T>(i);
  }
  WrongType(key, v);
}

template <typename T>
void Read(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  const json& v = *it;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) WrongType(key, v);
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) WrongType(key, v);
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const json& e : v) {
      if (!e.is_string()) WrongType(key, e);
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  } else if constexpr (std::is_same_v<T, json>) {
    out = v;
  } else {
    out = ReadInteger<T>(key, v);
  }
}

template <typename T>
void Write(json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// Aborts a parse that nests deeper than the limit (the dump and the merge recurse).
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("install source nests too deep") {}
};

}  // namespace

void from_json(const json& j, InstallConfig& config) {
  if (!j.is_object()) return;
  InstallConfig c = config;  // all or nothing
  Read(j, "channel_id", c.channel_id);
  Read(j, "build_id", c.build_id);
  Read(j, "source_trace", c.source_trace);
  Read(j, "client_type", c.client_type);
  Read(j, "cobblet_main_version", c.cobblet_main_version);
  Read(j, "ctrl_code", c.ctrl_code);
  Read(j, "app_type", c.app_type);
  Read(j, "app_id", c.app_id);
  Read(j, "display_name", c.display_name);
  Read(j, "auto_start_market", c.auto_start_market);
  Read(j, "create_desktop_link", c.create_desktop_link);
  Read(j, "create_start_menu_link", c.create_start_menu_link);
  Read(j, "client_pseudo_protocol", c.client_pseudo_protocol);
  Read(j, "carousel_image_url", c.carousel_image_url);
  Read(j, "install_mode", c.install_mode);
  Read(j, "pullup_type", c.pullup_type);
  Read(j, "app_pullup_type", c.app_pullup_type);
  Read(j, "install_priority", c.install_priority);
  Read(j, "report_info", c.report_info);
  Read(j, "recommend_id", c.recommend_id);
  Read(j, "pkgname", c.pkgname);
  config = std::move(c);
}

void to_json(json& j, const InstallConfig& c) {
  j = json::object();
  Write(j, "channel_id", c.channel_id);
  Write(j, "build_id", c.build_id);
  Write(j, "source_trace", c.source_trace);
  Write(j, "client_type", c.client_type);
  Write(j, "cobblet_main_version", c.cobblet_main_version);
  Write(j, "ctrl_code", c.ctrl_code);
  Write(j, "app_type", c.app_type);
  Write(j, "app_id", c.app_id);
  Write(j, "display_name", c.display_name);
  Write(j, "auto_start_market", c.auto_start_market);
  Write(j, "create_desktop_link", c.create_desktop_link);
  Write(j, "create_start_menu_link", c.create_start_menu_link);
  Write(j, "client_pseudo_protocol", c.client_pseudo_protocol);
  Write(j, "carousel_image_url", c.carousel_image_url);
  Write(j, "install_mode", c.install_mode);
  Write(j, "pullup_type", c.pullup_type);
  Write(j, "app_pullup_type", c.app_pullup_type);
  Write(j, "install_priority", c.install_priority);
  Write(j, "report_info", c.report_info);
  Write(j, "recommend_id", c.recommend_id);
  Write(j, "pkgname", c.pkgname);
}

namespace install_source {

std::string_view DefaultText() {
  static constexpr std::string_view kText =
      R"({"app_id":"","app_type":0,"channel_id":2102000004,"install_priority":0,)"
      R"("display_name":"墨帆星仓","pullup_type":1,"app_pullup_type":0,"install_mode":0,)"
      R"("report_info":{},"extra_info":{},"oem_type":0,"oem_preinstall":0,"cobblet_main_version":"",)"
      R"("co_tracing_info":{},"client_type":0,"create_desktop_link":0,"auto_start_market":1,)"
      R"("client_pseudo_protocol":"","show_tray_icon":1,"ctrl_code":0})";
  return kText;
}

json Parse(std::string_view text) {
  json::parser_callback_t limit = [](int depth, json::parse_event_t, json&) {
    if (depth > kMaxDepth) throw TooDeep();
    return true;
  };
  return json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true,
                     /*ignore_comments=*/false);
}

bool Merge(json& target, const json& source) {
  if (!source.is_object()) return false;
  if (target.is_null()) target = json::object();
  if (!target.is_object()) return false;
  for (auto it = source.begin(); it != source.end(); ++it) {
    const json& value = it.value();
    auto existing = target.find(it.key());
    if (value.is_object() && existing != target.end()) {
      if (!Merge(*existing, value)) return false;
    } else {
      target[it.key()] = value;
    }
  }
  return true;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string SourceIdFromPath(std::wstring_view exe_path) {
  const std::wstring stem = platform::winpath::Stem(exe_path);
  std::u16string units = platform::text::WideToUtf16(stem);
  if (units.size() > 40) {
    units.resize(40);
    // Never end inside a surrogate pair.
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  }
  return platform::text::WideToUtf8(platform::text::Utf16ToWide(units));
}

}  // namespace install_source

void GlobalConfig::ReadInstallConfig() {
  std::string text;
  if (hooks().request_install_source) {
    const std::string source_id = install_source::SourceIdFromPath(platform::CurrentExePath());
    text = hooks().request_install_source(source_id);
  }
  if (text.empty()) {
    if (auto res = platform::FindResource(install_source::kResourceType, install_source::kResourceId)) {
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
  if (option_parser.Exist("auto-continue-install")) {
    app_detail_wanted = true;
    std::optional<GlobalConfigHooks::ContinueTask> task;
    if (hooks().read_continue_task) task = hooks().read_continue_task();
    if (!task || (task->count != 1 && task->count != 2)) {
      APP_LOG("auto continue install but not find task info. abort!!");
      if (hooks().report_auto_continue) {
        hooks().report_auto_continue(5, 0, task ? task->installer_param : std::string(),
                                     task ? task->count : 0, 0);
      }
      return false;
    }
    SetInstallSource(task->installer_param);
    continue_count = task->count;
    if (hooks().remove_continue_task) hooks().remove_continue_task(task->installer_param, task->count);
  } else {
    ReadInstallConfig();
  }

  const std::string text = GetInstallSourceText();
  APP_LOG("install source: {}", text);

  nlohmann::json source;
  try {
    source = install_source::Parse(text);
  } catch (const std::exception& e) {
    APP_LOG("parse install json failed: {} raw: {}", e.what(), text);
    source = nullptr;
  }

  if (option_parser.Exist("from-source")) {
    const std::string from_source = platform::text::WideToUtf8(option_parser.GetWString("from-source").value_or(L""));
    APP_LOG("from source cmd: {}", from_source);
    bool merged = false;
    try {
      const nlohmann::json patch = install_source::Parse(from_source);
      if (patch.is_object() && patch.contains("app_id")) app_detail_wanted = true;
      merged = install_source::Merge(source, patch);
    } catch (const std::exception&) {
      merged = false;
    }
    if (!merged) APP_LOG("merge install json failed. raw: {}", from_source);
  }

  try {
    InstallConfig record;
    from_json(source, record);
    std::string merged_text = install_source::Dump(source);
    install_config = std::move(record);
    SetInstallSource(std::move(merged_text));
  } catch (const std::exception& e) {
    APP_LOG("json to struct error");
    APP_LOG("{}", e.what());
  }
  APP_LOG("install source after merge: {}", GetInstallSourceText());

  if (install_config.carousel_image_url) {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    for (const std::string& url : *install_config.carousel_image_url) {
      carousel_images_.push_back(CarouselImage{false, url, {}});
    }
  }

  // The pseudo-protocol is handed to the store, never kept in the stored install source: its
  // value is emptied in the document (the key stays), which is then written out again.
  if (install_config.client_pseudo_protocol && !install_config.client_pseudo_protocol->empty() &&
      source.is_object() && source.contains("client_pseudo_protocol")) {
    source["client_pseudo_protocol"] = "";
    SetInstallSource(install_source::Dump(source));
  }

  if ((!install_config.cobblet_main_version || *install_config.cobblet_main_version == "1.0.0.0") &&
      IsStoreInstalled()) {
    install_config.cobblet_main_version = platform::text::WideToUtf8(MultiInst::GetInstance().GetMainVersion());
  }

  flags = install_config.ctrl_code.value_or(0);
  return true;
}
