/*
 * Reads and writes the IPC payload structs as JSON. Each from_json first takes the payload as an
 * object through JsonObject. It then reads required keys through JsonRequired and the typed
 * readers, and sets an optional member only when JsonOptional finds its key. Each to_json writes
 * the required members and adds an optional one only when it holds a value, so a key that was
 * absent stays absent after a round trip. The nested payloads progress_info and applet_report_info
 * are read with get and written by assignment, which both reach the overloads here.
 */
#include "src/impl/ipc_payloads.h"

#include <limits>

#include "src/common/base/json_reader.h"

namespace {

using nlohmann::json;

using base::JsonBool;
using base::JsonNumberOrBool;
using base::JsonOptional;
using base::JsonRequired;

const json& Object(const json& j) { return base::JsonObject(j, "payload"); }

std::string Text(const json& v, const char* key) { return base::JsonString(v, key); }
// Integer keys take any JSON number (1.0 is 1, a fraction is cut off) within the type's range.
int32_t Int32(const json& v, const char* key) { return base::JsonNumber<int32_t>(v, key); }
// The same rule holds for unsigned 64-bit keys. For example, 3.9 is read as 3, and a negative
// number is outside the type's range.
uint64_t UInt64(const json& v, const char* key) { return base::JsonNumber<uint64_t>(v, key); }

template <typename T>
void PutOptional(json& j, const char* key, const std::optional<T>& v) {
  // An empty optional writes nothing, so the key is left out rather than set to null.
  if (v) j[key] = *v;
}

}  // namespace

// Unlike the app-state reader, this one does not reset v. Optional keys that are missing keep v's
// earlier values, and Parse passes a fresh value.
void from_json(const json& in, InstallCtrl& v) {
  const json& j = Object(in);
  v.code = Int32(JsonRequired(j, "code"), "code");
  if (auto* p = JsonOptional(j, "app_id")) v.app_id = Text(*p, "app_id");
  if (auto* p = JsonOptional(j, "source")) v.source = Text(*p, "source");
}

void to_json(json& j, const InstallCtrl& v) {
  // Starting from an empty object drops whatever j held. A value with only a code still serializes
  // as an object.
  j = json::object();
  j["code"] = v.code;
  PutOptional(j, "app_id", v.app_id);
  PutOptional(j, "source", v.source);
}

void from_json(const json& in, InstallerParams& v) {
  const json& j = Object(in);
  v.app_id = Text(JsonRequired(j, "app_id"), "app_id");
  v.pseudo_protocol = Text(JsonRequired(j, "pseudo_protocol"), "pseudo_protocol");
  // show is set only when the key is present. JsonBool reads it, so it is not taken from a number.
  if (auto* p = JsonOptional(j, "show")) v.show = JsonBool(*p, "show");
}

void to_json(json& j, const InstallerParams& v) {
  j = {{"app_id", v.app_id}, {"pseudo_protocol", v.pseudo_protocol}};
  PutOptional(j, "show", v.show);
}

void from_json(const json& in, CheckEnvironmentResultMessage& v) {
  const json& j = Object(in);
  v.result = Int32(JsonRequired(j, "result"), "result");
  if (auto* p = JsonOptional(j, "msg")) v.msg = Text(*p, "msg");
}

void to_json(json& j, const CheckEnvironmentResultMessage& v) {
  j = {{"result", v.result}};
  PutOptional(j, "msg", v.msg);
}

// channel_id is reset first. A null is accepted as an empty query, while every other reader here
// requires an object.
void from_json(const json& j, QueryStopDownload& v) {
  v.channel_id.reset();
  if (j.is_null()) return;
  const json& o = Object(j);
  if (auto* p = JsonOptional(o, "channel_id")) v.channel_id = UInt64(*p, "channel_id");
}

void to_json(json& j, const QueryStopDownload& v) {
  // An empty query serializes as null, and from_json reads null back as empty, so the round trip
  // holds.
  if (!v.channel_id) {
    j = nullptr;
    return;
  }
  j = {{"channel_id", *v.channel_id}};
}

void from_json(const json& in, AppProgressInfo& v) {
  const json& j = Object(in);
  // percent may be a number or a bool and is narrowed to float. The three lengths are required
  // unsigned 64-bit values.
  v.percent = static_cast<float>(JsonNumberOrBool(JsonRequired(j, "percent"), "percent"));
  v.completed_length = UInt64(JsonRequired(j, "completed_length"), "completed_length");
  v.total_length = UInt64(JsonRequired(j, "total_length"), "total_length");
  v.download_speed = UInt64(JsonRequired(j, "download_speed"), "download_speed");
}

void to_json(json& j, const AppProgressInfo& v) {
  j = {{"percent", v.percent},
       {"completed_length", v.completed_length},
       {"total_length", v.total_length},
       {"download_speed", v.download_speed}};
}

void from_json(const json& in, AppletReportInfo& v) {
  const json& j = Object(in);
  auto text = [&](const char* key, std::optional<std::string>& out) {
    if (auto* p = JsonOptional(j, key)) out = Text(*p, key);
  };
  text("from_source", v.from_source);
  text("plkgamead_id", v.plkgamead_id);
  text("plkgamead_pos_id", v.plkgamead_pos_id);
  text("plkgamead_scene_id", v.plkgamead_scene_id);
  text("plkgamead_card_id", v.plkgamead_card_id);
  if (auto* p = JsonOptional(j, "is_plkgamead")) {
    // The range check comes before the cast because converting a double outside int32's range is
    // undefined. A fraction such as 1.7 becomes 1.
    double d = JsonNumberOrBool(*p, "is_plkgamead");
    if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) {
      base::ThrowJsonRange(*p, "is_plkgamead");
    }
    v.is_plkgamead = static_cast<int32_t>(d);
  }
  text("appname", v.appname);
}

void to_json(json& j, const AppletReportInfo& v) {
  j = json::object();
  PutOptional(j, "from_source", v.from_source);
  PutOptional(j, "plkgamead_id", v.plkgamead_id);
  PutOptional(j, "plkgamead_pos_id", v.plkgamead_pos_id);
  PutOptional(j, "plkgamead_scene_id", v.plkgamead_scene_id);
  PutOptional(j, "plkgamead_card_id", v.plkgamead_card_id);
  PutOptional(j, "is_plkgamead", v.is_plkgamead);
  PutOptional(j, "appname", v.appname);
}

void from_json(const json& in, InstallerAppInstallState& v) {
  const json& j = Object(in);
  // Resetting v first empties every optional member missing from this payload, even when v held an
  // earlier state.
  v = InstallerAppInstallState{};
  v.pkgname = Text(JsonRequired(j, "pkgname"), "pkgname");
  v.actualPkgname = Text(JsonRequired(j, "actualPkgname"), "actualPkgname");
  // percent and the lengths are read as strings here, unlike the numeric fields of
  // AppProgressInfo.
  v.percent = Text(JsonRequired(j, "percent"), "percent");
  v.status = Text(JsonRequired(j, "status"), "status");
  v.completedLength = Text(JsonRequired(j, "completedLength"), "completedLength");
  v.totalLength = Text(JsonRequired(j, "totalLength"), "totalLength");
  v.downloadSpeed = Text(JsonRequired(j, "downloadSpeed"), "downloadSpeed");
  v.engineProgress = JsonBool(JsonRequired(j, "engineProgress"), "engineProgress");
  if (auto* p = JsonOptional(j, "engine_name")) v.engine_name = Text(*p, "engine_name");
  if (auto* p = JsonOptional(j, "gameType")) v.gameType = Int32(*p, "gameType");
  if (auto* p = JsonOptional(j, "installing_market")) v.installing_market = JsonBool(*p, "installing_market");
  if (auto* p = JsonOptional(j, "last_modify_utc_ms")) v.last_modify_utc_ms = UInt64(*p, "last_modify_utc_ms");
  if (auto* p = JsonOptional(j, "source")) v.source = Text(*p, "source");
  if (auto* p = JsonOptional(j, "code")) v.code = Int32(*p, "code");
  if (auto* p = JsonOptional(j, "notify_source")) v.notify_source = Int32(*p, "notify_source");
  if (auto* p = JsonOptional(j, "recommend_id")) v.recommend_id = Text(*p, "recommend_id");
  // A nested progress_info that is present but malformed throws from its own reader and fails the
  // whole state.
  if (auto* p = JsonOptional(j, "progress_info")) v.progress_info = p->get<AppProgressInfo>();
  if (auto* p = JsonOptional(j, "first_launch")) v.first_launch = JsonBool(*p, "first_launch");
  if (auto* p = JsonOptional(j, "applet_report_info")) v.applet_report_info = p->get<AppletReportInfo>();
  if (auto* p = JsonOptional(j, "from_source")) v.from_source = Text(*p, "from_source");
  if (auto* p = JsonOptional(j, "listening_source")) v.listening_source = base::JsonStringList(*p, "listening_source");
}

void to_json(json& j, const InstallerAppInstallState& v) {
  // The eight required members are always written, and PutOptional's rule covers the rest.
  j = {{"pkgname", v.pkgname},
       {"actualPkgname", v.actualPkgname},
       {"percent", v.percent},
       {"status", v.status},
       {"completedLength", v.completedLength},
       {"totalLength", v.totalLength},
       {"downloadSpeed", v.downloadSpeed},
       {"engineProgress", v.engineProgress}};
  PutOptional(j, "engine_name", v.engine_name);
  PutOptional(j, "gameType", v.gameType);
  PutOptional(j, "installing_market", v.installing_market);
  PutOptional(j, "last_modify_utc_ms", v.last_modify_utc_ms);
  PutOptional(j, "source", v.source);
  PutOptional(j, "code", v.code);
  PutOptional(j, "notify_source", v.notify_source);
  PutOptional(j, "recommend_id", v.recommend_id);
  // The nested structs are assigned directly, which goes through their to_json overloads above.
  if (v.progress_info) j["progress_info"] = *v.progress_info;
  PutOptional(j, "first_launch", v.first_launch);
  if (v.applet_report_info) j["applet_report_info"] = *v.applet_report_info;
  PutOptional(j, "from_source", v.from_source);
  PutOptional(j, "listening_source", v.listening_source);
}
