/*
 * Computes the MD5 of a request's body, timestamp, signing key and nonce, in that order, and
 * compares its lower-case hex form with the given signature.
 */
#include "tools/devbackend/api/signature.h"

#include <openssl/evp.h>

#include <cctype>

namespace devbackend {

std::string Md5LowerHex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so MD5's 16 bytes give 32 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

bool CheckSignature(std::string_view body, const std::string& timestamp, const std::string& nonce,
                    const std::string& signature, const std::string& key) {
  auto digits = [](const std::string& s) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  // Timestamp and nonce must be 1 to 20 ASCII digits; the comparison is exact, so an upper-case
  // hex signature fails.
  if (!digits(timestamp) || !digits(nonce) || signature.size() != 32) return false;
  std::string text(body);
  text += timestamp;
  text += key;
  text += nonce;
  return Md5LowerHex(text) == signature;
}

}  // namespace devbackend
