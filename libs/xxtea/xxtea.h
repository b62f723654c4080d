// XXTEA (Corrected Block TEA) with an appended length word, and the stored-value pair
// XXTEA + Base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Key: the first 16 bytes of `key` (fewer are padded with zeros), zero from the first NUL
// on; never read beyond the view. Empty input or a failed length check gives nullopt.
std::optional<std::string> XxteaEncrypt(std::string_view data, std::string_view key);
std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key);

// Base64 of the XXTEA encryption of `value`; empty for an empty value or on failure.
std::string XxteaEncryptToBase64(std::string_view value, std::string_view key);
// The value back; empty when the text's length is not a non-zero multiple of 4 or it does not
// decrypt with this key. Characters outside the Base64 alphabet are read as 0, not refused.
std::string XxteaDecryptFromBase64(std::string_view text, std::string_view key);

}  // namespace base
