// JSON payloads exchanged with the store and the store SDK's process. Parsing is strict:
// a required key that is missing, or a present key of the wrong JSON type, fails; unknown
// keys are ignored. Optional members are written only when present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Message 50002 (and the stop-download query's control).
struct InstallCtrl {
  int32_t code = 0;  // 0 resume, 1 pause, 2 stop
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

// Message 50004.
struct InstallerParams {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;
};

// Message 50005.
struct CheckEnvironmentResultMessage {
  int32_t result = 0;  // 1 working, 2 cancelled, 3 passed, 4 failed
  std::optional<std::string> msg;
};

// Query 50001: JSON null when the channel id is absent.
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};

struct AppProgressInfo {
  float percent = 0;
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;
};

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> plkgamead_id;
  std::optional<std::string> plkgamead_pos_id;
  std::optional<std::string> plkgamead_scene_id;
  std::optional<std::string> plkgamead_card_id;
  std::optional<int32_t> is_plkgamead;
  std::optional<std::string> appname;
};

// Message 50003, and the status message 80001 written back.
struct InstallerAppInstallState {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<AppProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
  std::optional<std::vector<std::string>> listening_source;
};

// What the 50003 handler hands to the front end.
struct AppInstallCtrlInfo {
  std::string pkgname;
  std::string state;
  std::string percent;
  std::string completed_length;
  std::string total_length;
  std::string download_speed;
  bool engine_progress = false;
  std::optional<int32_t> game_type;
  std::optional<std::string> engine_name;
  std::optional<int32_t> code;
};

void from_json(const nlohmann::json& j, InstallCtrl& v);
void to_json(nlohmann::json& j, const InstallCtrl& v);
void from_json(const nlohmann::json& j, InstallerParams& v);
void to_json(nlohmann::json& j, const InstallerParams& v);
void from_json(const nlohmann::json& j, CheckEnvironmentResultMessage& v);
void to_json(nlohmann::json& j, const CheckEnvironmentResultMessage& v);
void from_json(const nlohmann::json& j, QueryStopDownload& v);
void to_json(nlohmann::json& j, const QueryStopDownload& v);
void from_json(const nlohmann::json& j, AppProgressInfo& v);
void to_json(nlohmann::json& j, const AppProgressInfo& v);
void from_json(const nlohmann::json& j, AppletReportInfo& v);
void to_json(nlohmann::json& j, const AppletReportInfo& v);
void from_json(const nlohmann::json& j, InstallerAppInstallState& v);
void to_json(nlohmann::json& j, const InstallerAppInstallState& v);

// Parses a record; nullopt (never an exception) when the JSON does not fit.
template <typename T>
std::optional<T> ParsePayload(const nlohmann::json& j) {
  try {
    T value{};
    from_json(j, value);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
