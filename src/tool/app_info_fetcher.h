// App information, app detail and install-source requests to the store backend.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/common/webclient/response.h"

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  std::int32_t game_type = 0;
  std::optional<std::string> developer;
  std::optional<std::string> size;
  std::optional<std::string> editor_intro;
};

// Required members must be present with the right kind; optional ones are read when present
// and must then be strings. Throws the JSON library's exception otherwise.
void from_json(const nlohmann::json& j, AppDetail& detail);
void to_json(nlohmann::json& j, const AppDetail& detail);

// The app-detail request body: {"env_info":...,"pkg_name":...}, compact.
std::string BuildAppDetailRequest(const std::string& pkg_name);

// The compact text of the answer's "data" when its "code" is the number 0; empty otherwise.
// One libcurl try (2000 ms time-outs), then one WinHttp try.
std::optional<std::string> RequestAppInfo(const std::string& pkg_name);

// The detail of one package: from the process-wide cache, else from the backend (then kept in
// the cache and in Configs.db), else, when the answer could not be read, from Configs.db. The
// request ends within kAppDetailTimeoutMs; `stopped` (optional) ends it at once (no result).
inline constexpr int kAppDetailTimeoutMs = 60000;
std::optional<AppDetail> GetAppDetail(const std::string& pkg_name, const web_client::AbortCheck& stopped = nullptr);
// Tests: another bound of the request (kAppDetailTimeoutMs restores it).
void SetAppDetailTimeoutForTesting(int timeout_ms);

// The Configs.db key of a package: "cobblet.<pkg>.fetcher.cache.app_detail".
std::string AppDetailStoreKey(const std::string& pkg_name);
// Tests: forget the memory cache.
void ClearAppDetailCacheForTesting();

// The install-source JSON text of a source id; empty on any failure (the diagnostic goes to
// standard output). One libcurl try, ended past kInstallSourceTimeoutMs as a whole.
std::string RequestInstallSource(const std::string& source_id);
// The install source is a few hundred bytes: a try that has not delivered it by then has failed.
inline constexpr int kInstallSourceTimeoutMs = 60000;
// Tests: another bound of the whole request (kInstallSourceTimeoutMs restores it).
void SetInstallSourceTimeoutForTesting(int timeout_ms);

// Plugs the backend requests into the configuration's start-up (the install source).
void InstallBackendHooks();
