// Base64 (RFC 4648, standard alphabet, "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Vintor::utils {

std::string Base64Encode(std::string_view bytes);
// None for text that is not canonical padded Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace Vintor::utils
