// AES-128 in CBC mode over whole 16-byte blocks (no padding added or removed here).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Vintor::utils {

constexpr size_t kAesBlock = 16;

// Appends 1..16 bytes, each holding the count (PKCS#7).
void PadToBlock(std::string& data);

// None when the key or IV is not 16 bytes or the data is not whole blocks.
std::optional<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                         std::string_view data);
std::optional<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                         std::string_view data);

}  // namespace Vintor::utils
