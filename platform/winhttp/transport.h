// Transport rules for every libcurl handle of the HTTP clients.
#pragma once

#include <curl/curl.h>

namespace platform::net {

// TLS peer and host verification on, with the system CA bundle plus the CA in PLAYNOOK_CA_FILE
// (read once; a file that cannot be read adds nothing); only http and https, redirects included;
// no signals.
void ApplyTransportDefaults(CURL* curl);

}  // namespace platform::net
