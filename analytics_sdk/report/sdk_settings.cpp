/*
 * Keeps the SDK's process-wide settings in one lazily created State guarded by a single mutex.
 * Every getter and setter locks that mutex and copies the value in or out, so callers never hold a
 * reference into the shared state. The endpoint is read from the environment on the first
 * AnalyticsEndpoint call only, and never if SetAnalyticsEndpoint ran first. DrawRandom and
 * NowSeconds copy their test hook under the lock and call it outside, falling back to OpenSSL's
 * RAND_bytes or std::time when the hook is empty.
 */
#include "analytics_sdk/report/sdk_settings.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace Vintor {
namespace {

constexpr char kBuiltInHost[] = "collect.vintor.morvane.com";
constexpr char kBuiltInDebugAppKey[] = "VNZPHJP3R7D7G4W8";
constexpr char kBuiltInPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDFk/9ZQXiGcnI2PZJJGy5TjRIc/fjVPDs4+Mgm9U9aotlR7+1ZOJWz"
    "Ir3QA7n7i/UNhepYMLFp6cWTO/0xE1LBL+DeS873aY8ChyGyvy5UcTNhSfi540I2pIJ1W99scWA6qDREhUzhbnlkPO0u"
    "DweahupQXNtQqi8yvIPal3hyNQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

struct State {
  std::mutex mutex;
  bool endpoint_read = false;
  Endpoint endpoint;
  std::string debug_app_key = kBuiltInDebugAppKey;
  std::string public_key = kBuiltInPublicKey;
  TransportTimings timings;
  // Test hooks set through the ForTesting functions; an empty function selects the built-in
  // source.
  std::function<bool(unsigned char*, size_t)> random_source;
  std::function<int64_t()> wall_clock;
};

// Function-local static initialization is thread-safe, so concurrent first callers all get the
// same State.
State& Settings() {
  static State* state = new State();  // never destroyed: read by threads until exit
  return *state;
}

// Splits at the last colon so the host part may itself contain colons, e.g. "example:9000" gives
// host "example" and port 9000. Any malformed value yields the built-in default instead of an
// error: no colon, an empty host, trailing non-digits, or a port of 0 or above 65535.
Endpoint EndpointFromEnvironment() {
  Endpoint endpoint{kBuiltInHost, 8081};
  const char* value = std::getenv("PLAYNOOK_ANALYTICS_ENDPOINT");
  if (value == nullptr || *value == '\0') return endpoint;
  std::string text = value;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return endpoint;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) return endpoint;
  return Endpoint{text.substr(0, colon), static_cast<int>(port)};
}

}  // namespace

Endpoint AnalyticsEndpoint() {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  // The flag makes the environment be consulted at most once per process; a setter also sets it,
  // so a later getter keeps the set value.
  if (!Settings().endpoint_read) {
    Settings().endpoint = EndpointFromEnvironment();
    Settings().endpoint_read = true;
  }
  return Settings().endpoint;
}

void SetAnalyticsEndpoint(const Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().endpoint = endpoint;
  Settings().endpoint_read = true;
}

std::string DebugAppKey() {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  return Settings().debug_app_key;
}

void SetDebugAppKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().debug_app_key = key;
}

std::string RsaPublicKeyPem() {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  return Settings().public_key;
}

void SetRsaPublicKeyPem(const std::string& pem) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().public_key = pem;
}

TransportTimings GetTransportTimings() {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  return Settings().timings;
}

void SetTransportTimings(const TransportTimings& timings) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().timings = timings;
}

bool DrawRandom(unsigned char* out, size_t size) {
  std::function<bool(unsigned char*, size_t)> source;
  {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    source = Settings().random_source;
  }
  // The hook is called after the lock is released, so a slow or reentrant source does not block
  // the other settings.
  if (source) return source(out, size);
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

int64_t NowSeconds() {
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    clock = Settings().wall_clock;
  }
  if (clock) return clock();
  return static_cast<int64_t>(std::time(nullptr));
}

void SetRandomSourceForTesting(std::function<bool(unsigned char*, size_t)> source) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().random_source = std::move(source);
}

void SetWallClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().wall_clock = std::move(clock);
}

}  // namespace Vintor
