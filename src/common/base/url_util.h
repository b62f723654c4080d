// URL-scheme registration and splitting a URL into its base and query parameters.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace base {

// Registers `scheme` under HKEY_CLASSES_ROOT with `handler_exe` as its opener; every write is
// tried, true only when all succeeded.
bool RegisterUrlProtocol(std::wstring_view scheme, std::wstring_view description, std::wstring_view handler_exe);

struct UrlQuery {
  std::string base;  // the text before the last "?" (empty without one)
  std::unordered_map<std::string, std::string> params;
};

// Base text and name=value pairs (not percent-decoded; a later pair replaces an earlier one;
// pairs are collected anywhere in the URL). Linear in the URL's length.
UrlQuery ParseUrlQuery(std::string_view url);

}  // namespace base
