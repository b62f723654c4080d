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
// The reading of stored values: the text's length must be non-zero and a multiple of 4; each
// group of 4 characters gives 3 bytes, 2 when its fourth character is "=", 1 when its third
// is. Nothing else is checked: any other character, "=" elsewhere included, counts as 0.
std::optional<std::string> Base64DecodeGroups(std::string_view text);

}  // namespace platform::text
