// The install source: a small JSON document that tells one installer run what it installs for
// (channel, the app the user came for, how the store starts afterwards, shortcuts, extra
// parameters), and its typed record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Every member is optional; a freshly built record holds the defaults below.
struct InstallConfig {
  std::optional<std::uint64_t> channel_id = 2000;
  std::optional<std::uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<int> client_type = -1;
  std::optional<std::string> cobblet_main_version = std::string("1.0.0.0");
  std::optional<std::uint32_t> ctrl_code = 0;
  std::optional<int> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<std::uint32_t> auto_start_market = 1;
  std::optional<std::uint32_t> create_desktop_link = 1;
  std::optional<std::uint32_t> create_start_menu_link = 1;
  std::optional<int> auto_authorize = 0;  // no JSON key: set by the auto-authorize option only
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<int> install_mode = 0;
  std::optional<int> pullup_type = 1;
  std::optional<int> app_pullup_type = 0;
  std::optional<int> install_priority = 0;
  std::optional<nlohmann::json> report_info;
  std::optional<std::string> recommend_id;
  std::optional<std::string> pkgname;
};

// Sets each member whose key the object holds; other members keep their values. A value that
// is not an object sets nothing. A present key whose value has the wrong type throws
// base::JsonError and nothing is assigned: numbers must be integers within the member's range
// (no fractions, no booleans, no negative values for unsigned members).
void from_json(const nlohmann::json& j, InstallConfig& config);
// Every present member under its key; auto_authorize is not written.
void to_json(nlohmann::json& j, const InstallConfig& config);

namespace install_source {

// Where the embedded install source lives among the program's resources.
inline constexpr std::string_view kResourceType = "RT_RCDATA";
inline constexpr std::string_view kResourceId = "109";

// The built-in install source, used when neither the backend nor the resource gives one.
std::string_view DefaultText();

// Merges `source` (an object) into `target`: members whose value is an object are merged
// recursively into an existing member (null becomes an empty object); every other member
// replaces. Returns false when `source` is not an object, `target` is neither null nor an
// object, or a recursive merge meets such a value; members merged before stay merged.
bool Merge(nlohmann::json& target, const nlohmann::json& source);

// Compact text: no blanks, keys sorted, non-ASCII as UTF-8.
std::string Dump(const nlohmann::json& j);

// The installer file's stem cut to its first 40 UTF-16 units (never inside a surrogate pair),
// in UTF-8: the backend's key for the install source.
std::string SourceIdFromPath(std::wstring_view exe_path);

}  // namespace install_source
