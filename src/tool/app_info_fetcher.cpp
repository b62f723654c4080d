/*
 * Requests three things from the store backend: app information, per-package app detail and the
 * install source. Both app-detail paths build their request through AppDetailCall and then set
 * their own time-outs. GetAppDetail puts a process-wide memory cache in front of the backend and
 * the Configs.db table. It writes both on a fresh answer and reads the table only when a delivered
 * answer could not be used. InstallBackendHooks plugs RequestInstallSource into GlobalConfig's
 * hooks.
 */
#include "src/tool/app_info_fetcher.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/base/json_reader.h"
#include "src/common/data/backend_url.h"
#include "src/common/sqlite/config_table.h"
#include "src/common/webclient/backend_call.h"
#include "src/common/webclient/curl_client.h"
#include "src/global_config.h"
#include "src/tool/env_info.h"

namespace {

constexpr const char* kAppDetailPath = "/v3/pral_get_app_detail";
constexpr const char* kInstallSourcePath = "/v3/zudavo_get_install_source";
constexpr int kAppInfoTimeoutMs = 2000;
// The WinHttp try keeps its own time-outs; this bounds a peer that trickles its answer.
constexpr int kAppInfoWinHttpTimeoutMs = 60000;
// The most of an answer kept: one app's detail is a few KiB.
constexpr std::size_t kMaxAppDetailBytes = 1024 * 1024;
// The install source is a small JSON text inside the answer.
constexpr std::size_t kMaxInstallSourceBytes = 256 * 1024;
// The install-source request as a whole, from connecting to its answer's last byte: a peer that
// trickles its answer fails it like a network error.
std::atomic<int> g_install_source_timeout_ms{kInstallSourceTimeoutMs};
// These are atomic so a test can change a bound while requests on other threads read it; each
// request loads the value once.
std::atomic<int> g_app_detail_timeout_ms{kAppDetailTimeoutMs};

std::string RequiredString(const nlohmann::json& j, const char* key) {
  return base::JsonString(base::JsonRequired(j, key), key);
}

std::optional<std::string> OptionalString(const nlohmann::json& j, const char* key) {
  const nlohmann::json* v = base::JsonOptional(j, key);
  if (v == nullptr) return std::nullopt;
  return base::JsonString(*v, key);
}

struct AppDetailCache {
  std::mutex mutex;
  std::unordered_map<std::string, AppDetail> entries;
};

AppDetailCache& Cache() {
  // The cache is allocated once and never deleted, so it stays usable from code that runs during
  // static destruction.
  static auto* cache = new AppDetailCache;
  return *cache;
}

// The app-detail request of one package, its answer capped; the caller sets how it is tried.
// None when the body cannot be built (logged).
std::optional<web_client::BackendCall> AppDetailCall(const std::string& pkg_name) {
  web_client::BackendCall call;
  try {
    // dump uses the library's strict error handler, so a pkg_name with invalid UTF-8 throws a
    // type_error here instead of producing a body.
    call.body = BuildAppDetailRequest(pkg_name);
  } catch (const nlohmann::json::exception& e) {
    APP_LOG("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
  call.url = data::BackendApiUrl(data::BackendHost::kApi, kAppDetailPath);
  call.max_body_bytes = kMaxAppDetailBytes;
  return call;
}

}  // namespace

// A missing or wrongly typed required member throws and leaves d partly written; GetAppDetail
// discards the result in that case.
void from_json(const nlohmann::json& j, AppDetail& d) {
  d.pkg_name = RequiredString(j, "pkg_name");
  d.app_name = RequiredString(j, "app_name");
  d.icon = RequiredString(j, "icon");
  d.downloader_icon = RequiredString(j, "downloader_icon");
  d.game_type = base::JsonNumber<std::int32_t>(base::JsonRequired(j, "game_type"), "game_type");
  d.developer = OptionalString(j, "developer");
  d.size = OptionalString(j, "size");
  d.editor_intro = OptionalString(j, "editor_intro");
}

// Optional members are left out of the object when unset, so a round trip through from_json gives
// back the same optionals.
void to_json(nlohmann::json& j, const AppDetail& d) {
  j = nlohmann::json{{"pkg_name", d.pkg_name},
                     {"app_name", d.app_name},
                     {"icon", d.icon},
                     {"downloader_icon", d.downloader_icon},
                     {"game_type", d.game_type}};
  if (d.developer) j["developer"] = *d.developer;
  if (d.size) j["size"] = *d.size;
  if (d.editor_intro) j["editor_intro"] = *d.editor_intro;
}

std::string BuildAppDetailRequest(const std::string& pkg_name) {
  nlohmann::json request;
  request["pkg_name"] = pkg_name;
  request["env_info"] = ClientEnvInfoJson();
  return request.dump();
}

std::optional<std::string> RequestAppInfo(const std::string& pkg_name) {
  std::optional<web_client::BackendCall> request = AppDetailCall(pkg_name);
  if (!request) return std::nullopt;
  web_client::BackendCall& call = *request;
  // The libcurl try uses 2000 ms for both the connect and the overall time-out; the WinHttp
  // fallback then has up to 60 s.
  call.connect_timeout_ms = kAppInfoTimeoutMs;
  call.timeout_ms = kAppInfoTimeoutMs;
  call.winhttp_fallback = true;
  call.winhttp_timeout_ms = kAppInfoWinHttpTimeoutMs;
  call.log_each_try = true;
  const web_client::BackendOutcome outcome = web_client::CallBackend(call);
  if (!outcome.delivered) return std::nullopt;
  const std::string& answer_text = outcome.last().body;
  if (!outcome.answer) {
    APP_LOG("json parse fail, {}", base::LogText(outcome.parse_error));
    return std::nullopt;
  }
  const nlohmann::json& answer = *outcome.answer;
  // The comparison is against the JSON number 0, so a "code" given as the string "0" fails the
  // check and is logged as a failed response.
  if (answer.is_object() && answer.contains("code") && answer.contains("data") && answer.at("code") == 0) {
    // error_handler_t::replace turns invalid UTF-8 into U+FFFD instead of throwing, so dumping
    // "data" cannot fail here.
    std::string result = answer.at("data").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    APP_LOG("app_info:{}", base::LogText(result, base::kLogAnswerMax));
    return result;
  }
  APP_LOG("response check fail, url:{}", call.url);
  APP_LOG("request body: {}", call.body);
  APP_LOG("response body: {}", base::LogText(answer_text, base::kLogAnswerMax));
  return std::nullopt;
}

std::string AppDetailStoreKey(const std::string& pkg_name) {
  return fmt::format("cobblet.{}.fetcher.cache.app_detail", pkg_name);
}

void ClearAppDetailCacheForTesting() {
  std::lock_guard lock(Cache().mutex);
  Cache().entries.clear();
}

void SetAppDetailTimeoutForTesting(int timeout_ms) { g_app_detail_timeout_ms = timeout_ms; }

std::optional<AppDetail> GetAppDetail(const std::string& pkg_name, const web_client::AbortCheck& stopped) {
  // An empty package name returns nothing without touching the cache, the network or the table.
  if (pkg_name.empty()) return std::nullopt;
  {
    std::lock_guard lock(Cache().mutex);
    auto it = Cache().entries.find(pkg_name);
    // A hit returns a copy made under the lock. Cached entries are never refreshed from the
    // backend in this process; only ClearAppDetailCacheForTesting drops them.
    if (it != Cache().entries.end()) return it->second;
  }
  std::optional<web_client::BackendCall> request = AppDetailCall(pkg_name);
  if (!request) return std::nullopt;
  web_client::BackendCall& call = *request;
  // What waits for the detail (the install, the hand-off) waits at most this long.
  call.timeout_ms = g_app_detail_timeout_ms.load();
  call.stopped = stopped;
  const web_client::BackendOutcome outcome = web_client::CallBackend(call);
  // When nothing was delivered, including a stop through `stopped`, the Configs.db fallback below
  // is skipped as well.
  if (!outcome.delivered) return std::nullopt;

  std::optional<AppDetail> detail;
  // A missing step (data, apps, or the package's own key) or a bad member throws and leaves detail
  // empty, which sends control to the stored copy. For example, {"code":0,"data":{"apps":{}}} for
  // package "a" throws at the lookup of "a".
  try {
    if (outcome.answer) {
      const nlohmann::json& data = base::JsonRequired(*outcome.answer, "data");
      const nlohmann::json& apps = base::JsonRequired(data, "apps");
      detail = base::JsonRequired(apps, pkg_name.c_str()).get<AppDetail>();
    }
  } catch (const std::exception&) {
    detail.reset();
  }
  // The table is opened on both branches: to store a fresh detail and to read the fallback.
  config_table::ConfigTable table(config_table::GetConfigsDbPath());
  const std::string key = AppDetailStoreKey(pkg_name);
  if (detail) {
    config_table::ConfigRecord record;
    record.key = key;
    record.value = nlohmann::json(*detail).dump();
    // The table is written before the memory cache. Until the entry is set, another caller for the
    // same package fetches again, and the later write wins.
    table.Set(record);
    std::lock_guard lock(Cache().mutex);
    Cache().entries[pkg_name] = *detail;
    return detail;
  }
  // The stored copy is returned but not put in the memory cache, so the next call asks the backend
  // again.
  const std::optional<config_table::ConfigRecord> stored = table.Get(key);
  if (!stored) return std::nullopt;
  try {
    return base::ParseJson(stored->value).get<AppDetail>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Unlike the app-detail calls, this is a single CurlClient post with no WinHttp fallback, and its
// time-out covers the whole request.
std::string RequestInstallSource(const std::string& source_id) {
  web_client::curl::CurlClient client;
  client.url = data::BackendApiUrl(data::BackendHost::kInstallSource, kInstallSourcePath);
  client.body = nlohmann::json{{"source_id", source_id}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  client.max_body_bytes = kMaxInstallSourceBytes;
  client.timeout_ms = g_install_source_timeout_ms.load();
  const web_client::Response response = client.Post();
  // Every response reaches this parse, whatever its transport outcome. Only base::JsonError is
  // caught, and then the URL, request body and answer are written to standard output back to back,
  // without separators.
  try {
    const nlohmann::json answer = base::ParseJson(response.body);
    return base::JsonString(base::JsonRequired(answer, "source"), "source");
  } catch (const base::JsonError&) {
    std::fwrite(client.url.data(), 1, client.url.size(), stdout);
    std::fwrite(client.body.data(), 1, client.body.size(), stdout);
    std::fwrite(response.body.data(), 1, response.body.size(), stdout);
    std::fflush(stdout);
    return std::string();
  }
}

void SetInstallSourceTimeoutForTesting(int timeout_ms) { g_install_source_timeout_ms = timeout_ms; }

void InstallBackendHooks() {
  // The lambda only forwards the source id; the hook's caller decides when the request runs.
  GlobalConfig::Hooks().request_install_source = [](const std::string& source_id) {
    return RequestInstallSource(source_id);
  };
}
