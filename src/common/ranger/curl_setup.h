// Transport rules shared by every libcurl handle of the downloader.
#pragma once

#include <curl/curl.h>

namespace ranger {

// TLS peer and host verification on, the system CA bundle plus PLAYNOOK_CA_FILE (read once),
// only http and https (redirects included), no signals.
void ApplyTransportDefaults(CURL* curl);

}  // namespace ranger
