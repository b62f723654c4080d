// Settings of the backend requests: hosts, the signing key and the test seams. The environment
// is read once per process (tests may have the API base read again). (The time-outs of
// transfers are the transport policy's: platform/net/transport.h.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web_client {

// The store backend's hosts (scheme and host, no trailing slash).
inline constexpr const char* kProductionHost = "https://api.playnook.morvane.com";
inline constexpr const char* kTestHost = "https://api-test.playnook.morvane.com";
inline constexpr const char* kInstallSourceTestHost = "https://source-test.playnook.morvane.com";

// The request-signing key: the setting PLAYNOOK_SIGN_KEY when it holds 32 lower-case
// hexadecimal digits, else the key built into the product. Never log it.
const std::string& RequestSignKey();

// A backend URL with the test seam applied: when PLAYNOOK_API_BASE is set
// ("http://127.0.0.1:PORT" or "https://..."), it replaces the URL's scheme, host and port.
std::string BackendUrl(std::string_view url);
// Tests: PLAYNOOK_API_BASE is read again on the next use.
void ResetApiBaseForTesting();

// Wall-clock milliseconds since 1970-01-01 UTC.
std::uint64_t NowMs();

}  // namespace web_client
