/*
 * Hashes the bytes with OpenSSL's one-shot EVP_Digest and writes each digest byte as two
 * upper-case hex digits, high nibble first, so a 16-byte MD5 becomes 32 characters.
 */
#include "src/common/webclient/md5.h"

#include <openssl/evp.h>

namespace web_client {

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace web_client
