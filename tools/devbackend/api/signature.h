// Checks the signed request headers the installer sends: the signature is the lower-case MD5 of
// body, timestamp, key and nonce, concatenated without separators.
#pragma once

#include <string>
#include <string_view>

namespace devbackend {

std::string Md5LowerHex(std::string_view data);

bool CheckSignature(std::string_view body, const std::string& timestamp, const std::string& nonce,
                    const std::string& signature, const std::string& key);

}  // namespace devbackend
