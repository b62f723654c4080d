/*
 * Encrypts and decrypts AES-128-CBC through OpenSSL's EVP interface: both directions share one
 * helper that checks sizes, runs a single init, update and final pass with padding switched off,
 * and returns the output trimmed to what the cipher wrote.
 */
#include "analytics_sdk/report/utils/aes_cbc.h"

#include <openssl/evp.h>

#include <memory>

namespace Vintor::utils {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::string> Run(bool encrypt, std::string_view key, std::string_view iv,
                               std::string_view data) {
  // Checked before anything is allocated, so with padding off the cipher only ever sees whole
  // blocks.
  if (key.size() != 16 || iv.size() != 16 || data.size() % kAesBlock != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + kAesBlock, '\0');
  int len = 0, tail = 0;
  // Empty data skips Update; Final then writes nothing and the result is an empty string.
  if (data.size() > 0 &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace

void PadToBlock(std::string& data) {
  size_t n = data.size();
  // Rounds down to a block and adds a whole block, so input already a multiple of 16 gains 16
  // bytes: 20 bytes gives m = 32 and twelve bytes of value 12; 32 bytes gives m = 48 and sixteen
  // bytes of value 16.
  size_t m = n / kAesBlock * kAesBlock + kAesBlock;
  data.append(m - n, static_cast<char>(m - n));
}

std::optional<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                         std::string_view data) {
  return Run(true, key, iv, data);
}

std::optional<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                         std::string_view data) {
  return Run(false, key, iv, data);
}

}  // namespace Vintor::utils
