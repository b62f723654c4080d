#include "src/common/webclient/backend_settings.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "src/common/base/app_logger.h"

#ifndef PN_BUILTIN_SIGN_KEY
#error "PN_BUILTIN_SIGN_KEY must be defined by the build"
#endif

namespace web_client {
namespace {

bool IsLowerHexKey(std::string_view key) {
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
    if (!setting.empty() && !IsLowerHexKey(setting)) {
      APP_LOG("request signing key setting ignored: not 32 lower-case hex digits");
    }
    return new std::string(IsLowerHexKey(setting) ? setting : std::string(PN_BUILTIN_SIGN_KEY));
  }();
  return *key;
}

std::string BackendUrl(std::string_view url) {
  static const std::string* base = [] {
    std::string value = EnvOnce("PLAYNOOK_API_BASE");
    while (!value.empty() && value.back() == '/') value.pop_back();
    return new std::string(value);
  }();
  if (base->empty()) return std::string(url);
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t path_start = url.find('/', scheme_end + 3);
  return *base + std::string(path_start == std::string_view::npos ? "" : url.substr(path_start));
}

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace web_client
