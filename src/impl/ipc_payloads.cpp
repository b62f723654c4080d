#include "src/impl/ipc_payloads.h"

#include <limits>
#include <stdexcept>

namespace {

using nlohmann::json;

[[noreturn]] void Bad(const char* key) { throw std::invalid_argument(std::string("bad key ") + key); }

const json& Object(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
  return j;
}

std::string Text(const json& v, const char* key) {
  if (!v.is_string()) Bad(key);
  return v.get<std::string>();
}

bool Bool(const json& v, const char* key) {
  if (!v.is_boolean()) Bad(key);
  return v.get<bool>();
}

int32_t Int32(const json& v, const char* key) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) Bad(key);
      return static_cast<int32_t>(u);
    }
    int64_t i = v.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) Bad(key);
    return static_cast<int32_t>(i);
  }
  Bad(key);
}

uint64_t UInt64(const json& v, const char* key) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  Bad(key);
}

// A number, or a boolean read as 0/1.
double NumberOrBool(const json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>();
  Bad(key);
}

const json& Required(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) Bad(key);
  return *it;
}

const json* Optional(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

template <typename T>
void PutOptional(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

void from_json(const json& in, InstallCtrl& v) {
  const json& j = Object(in);
  v.code = Int32(Required(j, "code"), "code");
  if (auto* p = Optional(j, "app_id")) v.app_id = Text(*p, "app_id");
  if (auto* p = Optional(j, "source")) v.source = Text(*p, "source");
}

void to_json(json& j, const InstallCtrl& v) {
  j = json::object();
  j["code"] = v.code;
  PutOptional(j, "app_id", v.app_id);
  PutOptional(j, "source", v.source);
}

void from_json(const json& in, InstallerParams& v) {
  const json& j = Object(in);
  v.app_id = Text(Required(j, "app_id"), "app_id");
  v.pseudo_protocol = Text(Required(j, "pseudo_protocol"), "pseudo_protocol");
  if (auto* p = Optional(j, "show")) v.show = Bool(*p, "show");
}

void to_json(json& j, const InstallerParams& v) {
  j = {{"app_id", v.app_id}, {"pseudo_protocol", v.pseudo_protocol}};
  PutOptional(j, "show", v.show);
}

void from_json(const json& in, CheckEnvironmentResultMessage& v) {
  const json& j = Object(in);
  v.result = Int32(Required(j, "result"), "result");
  if (auto* p = Optional(j, "msg")) v.msg = Text(*p, "msg");
}

void to_json(json& j, const CheckEnvironmentResultMessage& v) {
  j = {{"result", v.result}};
  PutOptional(j, "msg", v.msg);
}

void from_json(const json& j, QueryStopDownload& v) {
  v.channel_id.reset();
  if (j.is_null()) return;
  const json& o = Object(j);
  if (auto* p = Optional(o, "channel_id")) v.channel_id = UInt64(*p, "channel_id");
}

void to_json(json& j, const QueryStopDownload& v) {
  if (!v.channel_id) {
    j = nullptr;
    return;
  }
  j = {{"channel_id", *v.channel_id}};
}

void from_json(const json& in, AppProgressInfo& v) {
  const json& j = Object(in);
  v.percent = static_cast<float>(NumberOrBool(Required(j, "percent"), "percent"));
  v.completed_length = UInt64(Required(j, "completed_length"), "completed_length");
  v.total_length = UInt64(Required(j, "total_length"), "total_length");
  v.download_speed = UInt64(Required(j, "download_speed"), "download_speed");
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
    if (auto* p = Optional(j, key)) out = Text(*p, key);
  };
  text("from_source", v.from_source);
  text("plkgamead_id", v.plkgamead_id);
  text("plkgamead_pos_id", v.plkgamead_pos_id);
  text("plkgamead_scene_id", v.plkgamead_scene_id);
  text("plkgamead_card_id", v.plkgamead_card_id);
  if (auto* p = Optional(j, "is_plkgamead")) {
    double d = NumberOrBool(*p, "is_plkgamead");
    if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) Bad("is_plkgamead");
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
  v = InstallerAppInstallState{};
  v.pkgname = Text(Required(j, "pkgname"), "pkgname");
  v.actualPkgname = Text(Required(j, "actualPkgname"), "actualPkgname");
  v.percent = Text(Required(j, "percent"), "percent");
  v.status = Text(Required(j, "status"), "status");
  v.completedLength = Text(Required(j, "completedLength"), "completedLength");
  v.totalLength = Text(Required(j, "totalLength"), "totalLength");
  v.downloadSpeed = Text(Required(j, "downloadSpeed"), "downloadSpeed");
  v.engineProgress = Bool(Required(j, "engineProgress"), "engineProgress");
  if (auto* p = Optional(j, "engine_name")) v.engine_name = Text(*p, "engine_name");
  if (auto* p = Optional(j, "gameType")) v.gameType = Int32(*p, "gameType");
  if (auto* p = Optional(j, "installing_market")) v.installing_market = Bool(*p, "installing_market");
  if (auto* p = Optional(j, "last_modify_utc_ms")) v.last_modify_utc_ms = UInt64(*p, "last_modify_utc_ms");
  if (auto* p = Optional(j, "source")) v.source = Text(*p, "source");
  if (auto* p = Optional(j, "code")) v.code = Int32(*p, "code");
  if (auto* p = Optional(j, "notify_source")) v.notify_source = Int32(*p, "notify_source");
  if (auto* p = Optional(j, "recommend_id")) v.recommend_id = Text(*p, "recommend_id");
  if (auto* p = Optional(j, "progress_info")) v.progress_info = p->get<AppProgressInfo>();
  if (auto* p = Optional(j, "first_launch")) v.first_launch = Bool(*p, "first_launch");
  if (auto* p = Optional(j, "applet_report_info")) v.applet_report_info = p->get<AppletReportInfo>();
  if (auto* p = Optional(j, "from_source")) v.from_source = Text(*p, "from_source");
  if (auto* p = Optional(j, "listening_source")) {
    if (!p->is_array()) Bad("listening_source");
    std::vector<std::string> list;
    for (const auto& item : *p) list.push_back(Text(item, "listening_source"));
    v.listening_source = std::move(list);
  }
}

void to_json(json& j, const InstallerAppInstallState& v) {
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
  if (v.progress_info) j["progress_info"] = *v.progress_info;
  PutOptional(j, "first_launch", v.first_launch);
  if (v.applet_report_info) j["applet_report_info"] = *v.applet_report_info;
  PutOptional(j, "from_source", v.from_source);
  PutOptional(j, "listening_source", v.listening_source);
}
