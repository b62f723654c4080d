// The libcurl share of one download: DNS answers, TLS sessions and idle connections, so that the
// slices (and the file-information request before them) resume one TLS session and reuse each
// other's connections instead of each making its own handshake. Certificate checks are not
// touched: every handle keeps the transport policy, so a certificate that fails still fails.
#pragma once

#include <curl/curl.h>

#include <mutex>

#include "platform/net/curl_handles.h"

namespace ranger {

class ConnectionShare {
 public:
  ConnectionShare();
  // Every handle that used it must have been cleaned up (the holders keep it alive until then).
  ~ConnectionShare() = default;
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  // Null when libcurl could not make it: handles then go without sharing.
  CURLSH* get() const { return share_.get(); }
  // Puts `curl` on this share (a no-op without one).
  void Attach(CURL* curl) const;

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void Unlock(CURL*, curl_lock_data data, void* user);

  // The locks are declared first, so they outlast the share that calls them.
  std::mutex locks_[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  platform::net::CurlShare share_;
};

}  // namespace ranger
