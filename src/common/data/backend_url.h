// The URL of a backend API: the test host in API debug mode, else the production host, with
// the PLAYNOOK_API_BASE test seam applied.
#pragma once

#include <string>

namespace data {

enum class BackendHost {
  kApi,            // client update, app detail, recall, diagnosis upload
  kInstallSource,  // the install-source API (its own test host)
};

// path: "/v3/..." (with a query if any).
std::string BackendApiUrl(BackendHost host, const std::string& path);

}  // namespace data
