#include "src/common/ranger/connection_share.h"

namespace ranger {

ConnectionShare::ConnectionShare() : share_(curl_share_init()) {
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionShare::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
      return;
    }
  }
}

ConnectionShare::~ConnectionShare() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void ConnectionShare::Attach(CURL* curl) const {
  if (share_ != nullptr && curl != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share_);
}

void ConnectionShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ConnectionShare*>(user)->locks_[data].lock();
}

void ConnectionShare::Unlock(CURL*, curl_lock_data data, void* user) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ConnectionShare*>(user)->locks_[data].unlock();
}

}  // namespace ranger
