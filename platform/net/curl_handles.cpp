/*
 * Creates libcurl handles only after a one-time global init, and gives one CurlHeaderList sole
 * ownership of its curl_slist.
 */
#include "platform/net/curl_handles.h"

#include <mutex>

namespace platform::net {
namespace {

void EnsureGlobalInit() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the init has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

void InitializeCurl() { EnsureGlobalInit(); }

CurlEasy NewCurlEasy() {
  EnsureGlobalInit();
  return CurlEasy(curl_easy_init());
}

CurlMulti NewCurlMulti() {
  EnsureGlobalInit();
  return CurlMulti(curl_multi_init());
}

CurlShare NewCurlShare() {
  EnsureGlobalInit();
  return CurlShare(curl_share_init());
}

CurlHeaderList& CurlHeaderList::operator=(CurlHeaderList&& other) noexcept {
  if (this != &other) {
    // The list held so far is freed before the other's is taken over.
    Clear();
    head_ = other.head_;
    other.head_ = nullptr;
  }
  return *this;
}

bool CurlHeaderList::Append(const std::string& line) {
  // On failure curl_slist_append returns null and leaves the old list intact, so head_ is kept.
  curl_slist* next = curl_slist_append(head_, line.c_str());
  if (next == nullptr) return false;
  head_ = next;
  return true;
}

void CurlHeaderList::Clear() {
  if (head_ != nullptr) curl_slist_free_all(head_);
  head_ = nullptr;
}

}  // namespace platform::net
