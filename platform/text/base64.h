// Base64 with the standard RFC 4648 alphabet and "=" padding, no line breaks: the one codec of
// the installer (stored-value protection), the analytics SDK (its wrapped session key) and the
// downloader (Content-MD5 in Base64 form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

std::string Base64Encode(std::string_view bytes);
// The bytes of a canonically padded text (length a multiple of 4, "=" only at the end, no
// blanks or line breaks); nothing for any other text. An empty text is zero bytes.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace platform::text
