/*
 * Gives every libcurl handle the same transport settings: verification on, only http and https, no
 * signals, and a CA bundle built once from libcurl's own bundle file plus an extra CA file named
 * by an environment variable.
 */
#include "src/common/ranger/curl_setup.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ranger {

namespace {

std::string ReadWholeFile(const char* path) {
  if (path == nullptr || *path == '\0') return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The system bundle followed by the extra CA; empty when no extra CA is configured.
const std::string& CaBundle() {
  // Built on first use and never freed. Handles get the text without a copy, so it must outlive
  // every handle.
  static const std::string* bundle = [] {
    auto* text = new std::string();
    const char* extra = std::getenv("PLAYNOOK_CA_FILE");
    if (extra != nullptr && *extra != '\0') {
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      // libcurl's bundle path may be missing. The text then holds only the extra file.
      if (info != nullptr && info->cainfo != nullptr) *text = ReadWholeFile(info->cainfo);
      // A newline is added where needed, so the extra file's first certificate starts on its own
      // line.
      if (!text->empty() && text->back() != '\n') text->push_back('\n');
      *text += ReadWholeFile(extra);
    }
    return text;
  }();
  return *bundle;
}

}  // namespace

void ApplyTransportDefaults(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string& bundle = CaBundle();
  // With no extra CA configured, the text is empty and libcurl keeps its default CA settings.
  if (!bundle.empty()) {
    curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
}

}  // namespace ranger
