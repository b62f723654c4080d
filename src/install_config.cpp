/*
 * Converts the install source between JSON and InstallConfig and provides helpers for the raw
 * document: the built-in default text, a recursive merge, a compact dump and the source id from
 * the installer's name. Read and Write are the per-member halves of from_json and to_json. Read
 * assigns only when the key is present and picks a base reader by the member's type. Write emits
 * only members that hold a value.
 */
#include "src/install_config.h"

#include <utility>

#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "src/common/base/json_reader.h"

namespace {

using nlohmann::json;

// A key that JsonOptional does not return leaves out untouched. Strings, string lists and raw JSON
// have their own readers; every other T is read as an integer of that type.
template <typename T>
void Read(const json& j, const char* key, std::optional<T>& out) {
  const json* v = base::JsonOptional(j, key);
  if (v == nullptr) return;
  if constexpr (std::is_same_v<T, std::string>) {
    out = base::JsonString(*v, key);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = base::JsonStringList(*v, key);
  } else if constexpr (std::is_same_v<T, json>) {
    out = *v;
  } else {
    out = base::JsonInteger<T>(*v, key);
  }
}

template <typename T>
void Write(json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

void from_json(const json& j, InstallConfig& config) {
  // A non-object leaves config unchanged without throwing.
  if (!j.is_object()) return;
  // Every Read goes into this copy, so a throw from any key leaves config as it was; the move at
  // the end is the only assignment.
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

// auto_authorize is in neither list, so it never passes through JSON.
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
  // Holds keys such as extra_info and show_tray_icon that from_json never reads; only the keys
  // listed there reach InstallConfig.
  static constexpr std::string_view kText =
      R"({"app_id":"","app_type":0,"channel_id":2102000004,"install_priority":0,)"
      R"("display_name":"墨帆星仓","pullup_type":1,"app_pullup_type":0,"install_mode":0,)"
      R"("report_info":{},"extra_info":{},"oem_type":0,"oem_preinstall":0,"cobblet_main_version":"",)"
      R"("co_tracing_info":{},"client_type":0,"create_desktop_link":0,"auto_start_market":1,)"
      R"("client_pseudo_protocol":"","show_tray_icon":1,"ctrl_code":0})";
  return kText;
}

// For example, source {"a":{"y":3}} merged into {"a":{"x":1}} gives {"a":{"x":1,"y":3}}. An object
// under a key absent from target is copied whole, and arrays or numbers replace. An object meeting
// an existing number makes the recursive call fail.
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

// Indent -1 gives compact text, and ensure_ascii false keeps UTF-8. The replace handler puts
// U+FFFD for invalid UTF-8 instead of throwing.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string SourceIdFromPath(std::wstring_view exe_path) {
  const std::wstring stem = platform::machine::winpath::Stem(exe_path);
  std::u16string units = platform::text::WideToUtf16(stem);
  // For example, a 45-unit stem is cut to 40. If unit 40 is a high surrogate it is dropped,
  // leaving 39, so the conversion never sees half a pair.
  if (units.size() > 40) {
    units.resize(40);
    // Never end inside a surrogate pair.
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  }
  return platform::text::WideToUtf8(platform::text::Utf16ToWide(units));
}

}  // namespace install_source
