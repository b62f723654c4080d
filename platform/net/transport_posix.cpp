// One certificate store per process: the system bundle plus PLAYNOOK_CA_FILE, parsed once and
// handed to every TLS context through libcurl's SSL-context callback, so a new connection does
// not parse the bundle again. libcurl's own CA file and path are switched off in its favour.
#include "platform/net/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

namespace platform::net {
namespace {

// The store every TLS context verifies against; null when no CA could be loaded at all (every
// TLS connection then fails its verification rather than trusting anything).
X509_STORE* SharedStore() {
  static X509_STORE* const store = []() -> X509_STORE* {
    X509_STORE* s = X509_STORE_new();
    if (!s) return nullptr;
    bool loaded = false;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->cainfo) loaded = X509_STORE_load_file(s, info->cainfo) == 1;
    if (!loaded) loaded = X509_STORE_load_file(s, "/etc/ssl/certs/ca-certificates.crt") == 1;
    if (!loaded) loaded = X509_STORE_set_default_paths(s) == 1;
    const char* extra = std::getenv("PLAYNOOK_CA_FILE");
    if (extra && *extra && X509_STORE_load_file(s, extra) == 1) loaded = true;
    if (!loaded) {
      X509_STORE_free(s);
      return nullptr;
    }
    return s;  // kept for the life of the process
  }();
  return store;
}

CURLcode AttachStore(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SharedStore();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

std::mutex& DefaultsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

Timeouts& Defaults() {
  static auto* defaults = new Timeouts(kDefaultTimeouts);
  return *defaults;
}

}  // namespace

Timeouts DefaultTimeouts() {
  std::lock_guard lock(DefaultsMutex());
  return Defaults();
}

void SetDefaultTimeoutsForTesting(const Timeouts& timeouts) {
  std::lock_guard lock(DefaultsMutex());
  Defaults() = timeouts;
}

void ApplyTransportPolicy(CURL* curl, const Timeouts& timeouts) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AttachStore);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeouts.total_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, timeouts.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeouts.low_speed_seconds);
}

}  // namespace platform::net
