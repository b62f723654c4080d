/*
 * Sets the same libcurl options on each handle it is given. When an extra CA file is named in the
 * environment, one CA bundle is built per process: the system bundle's text followed by that file,
 * passed to curl as an in-memory blob. Otherwise curl's own CA setting is left alone.
 */
#include "platform/winhttp/transport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::net {
namespace {

std::string ReadFile(const char* path) {
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system bundle followed by the extra CA, or empty when no extra CA is configured.
const std::string& CombinedCaBundle() {
  // Built once on first use, with thread-safe static initialization, and never freed, so the blob
  // set with CURL_BLOB_NOCOPY can keep pointing at it.
  static const std::string* bundle = [] {
    auto* out = new std::string;
    const std::string extra = ReadFile(std::getenv("PLAYNOOK_CA_FILE"));
    if (extra.empty()) return out;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string system = ReadFile(info && info->cainfo ? info->cainfo : nullptr);
    // Used when curl reports no CA path or that file cannot be read.
    if (system.empty()) system = ReadFile("/etc/ssl/certs/ca-certificates.crt");
    *out = system + "\n" + extra;
    return out;
  }();
  return *bundle;
}

}  // namespace

void ApplyTransportDefaults(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty proxy string turns proxies off, including any named by the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const std::string& bundle = CombinedCaBundle();
  if (!bundle.empty()) {
    curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
}

}  // namespace platform::net
