// Base64 with the standard RFC 4648 alphabet and "=" padding, no line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);

// nullopt for an empty text, a length that is not a multiple of 4, a character outside the
// alphabet, or padding anywhere but at the end of the last group.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
