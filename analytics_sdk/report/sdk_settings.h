// Settings of the SDK whose defaults are built in: the debug application key, the server's
// RSA public key, the analytics endpoint and the transport's timings. Tests replace them
// before the SDK starts; the product keeps the defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Vintor {

struct Endpoint {
  std::string host;
  int port = 8081;
};

// The analytics server: PLAYNOOK_ANALYTICS_ENDPOINT=host:port when set (read once), else the
// built-in host on port 8081.
Endpoint AnalyticsEndpoint();
void SetAnalyticsEndpoint(const Endpoint& endpoint);

// 16 upper-case letters and digits; replaces the application key in debug mode.
std::string DebugAppKey();
void SetDebugAppKey(const std::string& key);

// PEM SubjectPublicKeyInfo of a 1024-bit RSA key; session keys are wrapped with it.
std::string RsaPublicKeyPem();
void SetRsaPublicKeyPem(const std::string& pem);

struct TransportTimings {
  std::chrono::milliseconds pass_sleep{300};      // scheduler pause between passes
  std::chrono::milliseconds load_interval{5000};  // at least this long between pending loads
  std::chrono::milliseconds connect_wait{3000};
  std::chrono::milliseconds receive_timeout{3000};
  std::chrono::milliseconds stopping_connect_wait{500};
  std::chrono::milliseconds stopping_receive_timeout{500};
  std::chrono::milliseconds max_reply_time{30000};  // a reply that trickles longer fails
  // The longest Stop waits, once the queues drained or the stop wait ran out, for the scheduler
  // to record what is still queued and end: room for a disk that syncs slowly.
  std::chrono::milliseconds end_wait{5000};
  size_t max_reply_bytes = 64 * 1024;      // a longer reply fails the attempt
  size_t max_inflated_bytes = 1024 * 1024;  // a reply that inflates further does not decode
  size_t worker_count = 0;                   // 0: clamp(hardware concurrency, 2, 4)
};
TransportTimings GetTransportTimings();
void SetTransportTimings(const TransportTimings& timings);

// Cryptographic random bytes; false when the source fails.
bool DrawRandom(unsigned char* out, size_t size);
// Wall clock in seconds since 1970 (the storage's failure times and back-off).
int64_t NowSeconds();

// Test hooks: an empty function restores the default.
void SetRandomSourceForTesting(std::function<bool(unsigned char*, size_t)> source);
void SetWallClockForTesting(std::function<int64_t()> clock);

}  // namespace Vintor
