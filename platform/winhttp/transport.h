// Transport rules for every libcurl handle of the HTTP clients.
#pragma once

#include <curl/curl.h>

namespace platform::net {

// Redirects a handle follows at most (when it follows them at all).
inline constexpr long kMaxRedirects = 10;

// TLS peer and host verification on, with the system CA bundle plus the CA in PLAYNOOK_CA_FILE
// (read once; a file that cannot be read adds nothing); only http and https, redirects included,
// at most kMaxRedirects of them; no proxy, not even one named by http_proxy, https_proxy or
// ALL_PROXY (a caller with a proxy of its own sets it afterwards); no signals.
void ApplyTransportDefaults(CURL* curl);

}  // namespace platform::net
