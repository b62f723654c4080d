// The transport policy of every libcurl handle of the HTTP clients (the web client, the
// segmented downloader, the WinHttp stand-in): one place for TLS verification, the CA file,
// the protocols, redirects, proxies and time-outs.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace platform::net {

// Redirects a handle follows at most (when it follows them at all).
inline constexpr long kMaxRedirects = 10;

// Response headers one transfer takes in, the responses of a redirect chain together: a line
// (its end included) of at most kMaxHeaderLineBytes, at most kMaxHeaderLines lines. A peer past
// either bound fails the transfer.
inline constexpr std::size_t kMaxHeaderLineBytes = 8 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 200;

// Counts the header lines of one transfer against those bounds.
class HeaderBound {
 public:
  enum class Verdict { kTaken, kLineTooLong, kTooManyLines };
  Verdict Take(std::size_t line_bytes) {
    if (line_bytes > kMaxHeaderLineBytes) return Verdict::kLineTooLong;
    if (++lines_ > kMaxHeaderLines) return Verdict::kTooManyLines;
    return Verdict::kTaken;
  }
  void Reset() { lines_ = 0; }

 private:
  std::size_t lines_ = 0;
};

// The bounds of one transfer. 0 leaves a bound off (for connect_ms: libcurl's own 300 s).
struct Timeouts {
  long connect_ms = 0;         // connecting, name resolution included
  long total_ms = 0;           // the whole transfer
  long low_speed_bytes = 0;    // a transfer slower than this many bytes per second ...
  long low_speed_seconds = 0;  // ... for this long is aborted (CURLE_OPERATION_TIMEDOUT)
};

// The bounds of transfers that have none of their own, so that no call hangs for ever:
// 15 s to connect, and aborted below 1 byte per second for 30 s.
inline constexpr Timeouts kDefaultTimeouts{15000, 0, 1, 30};
// kDefaultTimeouts, unless a test set others.
Timeouts DefaultTimeouts();
void SetDefaultTimeoutsForTesting(const Timeouts& timeouts);

// TLS peer and host verification on, against one process-wide certificate store: the system
// CA bundle (else the system certificate folder) plus the CA in PLAYNOOK_CA_FILE (read once; a
// file that cannot be read adds nothing). Only http and https, redirects included, at most
// kMaxRedirects of them. No proxy, not even one named by http_proxy, https_proxy or ALL_PROXY
// (a caller with a proxy of its own sets it afterwards). No signals. Then `timeouts`.
void ApplyTransportPolicy(CURL* curl, const Timeouts& timeouts);

}  // namespace platform::net
