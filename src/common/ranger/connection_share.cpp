/*
 * Builds one libcurl share that handles can join, so they share DNS answers, TLS sessions and
 * connections. Every kind of shared data is guarded by its own std::mutex, which libcurl takes
 * through the static Lock and Unlock callbacks.
 */
#include "src/common/ranger/connection_share.h"

namespace ranger {

ConnectionShare::ConnectionShare() : share_(platform::net::NewCurlShare()) {
  if (!share_) return;
  CURLSH* share = share_.get();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionShare::Lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::Unlock);
  // The callbacks find this object through the user pointer, so the object must stay where it is
  // while the share lives.
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
    // If any kind of data cannot be shared, the whole share is dropped. get() then returns null
    // and Attach does nothing.
    if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      share_.reset();
      return;
    }
  }
}

void ConnectionShare::Attach(CURL* curl) const {
  if (share_ && curl != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share_.get());
}

void ConnectionShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The requested access kind is ignored: shared and exclusive requests both take the one mutex of
  // that data kind. Values outside the array are not locked.
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ConnectionShare*>(user)->locks_[data].lock();
}

void ConnectionShare::Unlock(CURL*, curl_lock_data data, void* user) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ConnectionShare*>(user)->locks_[data].unlock();
}

}  // namespace ranger
