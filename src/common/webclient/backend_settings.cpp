/*
 * Reads the backend settings from the environment. The signing key is validated once and kept for
 * the whole process. The API base is cached under a mutex until a test resets it, and BackendUrl
 * uses that base to rewrite request URLs. The build must define PN_BUILTIN_SIGN_KEY as the
 * fallback key.
 */
#include "src/common/webclient/backend_settings.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "src/common/base/app_logger.h"

#ifndef PN_BUILTIN_SIGN_KEY
#error "PN_BUILTIN_SIGN_KEY must be defined by the build"
#endif

namespace web_client {
namespace {

bool IsLowerHexKey(std::string_view key) {
  // Exactly 32 characters, each 0-9 or a-f; upper-case letters fail.
  if (key.size() != 32) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string EnvOnce(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

const std::string& RequestSignKey() {
  static const std::string* key = [] {
    const std::string setting = EnvOnce("PLAYNOOK_SIGN_KEY");
    // Logged only when the setting is present and malformed; an unset setting falls back silently.
    if (!setting.empty() && !IsLowerHexKey(setting)) {
      APP_LOG("request signing key setting ignored: not 32 lower-case hex digits");
    }
    return new std::string(IsLowerHexKey(setting) ? setting : std::string(PN_BUILTIN_SIGN_KEY));
  }();
  return *key;
}

namespace {

// PLAYNOOK_API_BASE without trailing slashes, read on first use (again after a reset).
struct ApiBase {
  std::mutex mutex;
  std::optional<std::string> value;
};

ApiBase& TheApiBase() {
  static auto* base = new ApiBase;
  return *base;
}

std::string ApiBaseSetting() {
  ApiBase& base = TheApiBase();
  std::lock_guard<std::mutex> lock(base.mutex);
  if (!base.value) {
    std::string value = EnvOnce("PLAYNOOK_API_BASE");
    while (!value.empty() && value.back() == '/') value.pop_back();
    base.value = std::move(value);
  }
  return *base.value;
}

}  // namespace

std::string BackendUrl(std::string_view url) {
  const std::string base = ApiBaseSetting();
  if (base.empty()) return std::string(url);
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t path_start = url.find('/', scheme_end + 3);
  return base + std::string(path_start == std::string_view::npos ? "" : url.substr(path_start));
}

void ResetApiBaseForTesting() {
  ApiBase& base = TheApiBase();
  std::lock_guard<std::mutex> lock(base.mutex);
  base.value.reset();
}

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace web_client
