/*
 * Makes and caches the process's session key. Eight random bytes become 16 upper-case hex
 * characters, which are RSA-encrypted with the configured public key and Base64-encoded.
 * SessionKey builds the record under g_mutex on first use and returns the same shared record
 * afterwards. A failed build leaves g_key null, so the next call tries again. RsaWrapKey holds
 * every OpenSSL object in a unique_ptr with a matching deleter, so each early return frees what
 * was already made.
 */
#include "analytics_sdk/report/session_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <mutex>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/utils/log/logger.h"
#include "platform/text/base64.h"

namespace Vintor {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::mutex g_mutex;
std::shared_ptr<const SessionKeyRecord> g_key;  // guarded by g_mutex

std::shared_ptr<const SessionKeyRecord> RegenerateSessionKey() {
  unsigned char random[8];
  if (!DrawRandom(random, sizeof(random))) {
    VLOG_ERROR << "session key: no random bytes; requests are not encrypted until there are";
    return nullptr;
  }
  char hex[17];
  // Each call writes two hex digits plus a terminator; the next call overwrites that terminator,
  // and the assign below takes only the 16 digits.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", random[i]);
  auto record = std::make_shared<SessionKeyRecord>();
  record->key.assign(hex, 16);
  record->wrapped = RsaWrapKey(record->key, RsaPublicKeyPem());
  // A 1024-bit key gives 128 bytes of ciphertext, and Base64 of 128 bytes is 4 × ceil(128/3) = 172
  // characters. Any other length rejects the record, including the empty result of a failed wrap
  // and a key of another size.
  if (record->wrapped.size() != 172) {
    VLOG_ERROR << "session key: the public key cannot wrap a key into 172 characters";
    return nullptr;
  }
  return record;
}

}  // namespace

std::string RsaWrapKey(std::string_view key_text, const std::string& public_key_pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return std::string();
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::string();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::string();
  }
  size_t out_len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(key_text.data());
  // The first call, with a null output, only asks for the ciphertext size; the second fills the
  // buffer, and resize trims it to the length actually written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, key_text.size()) <= 0) return std::string();
  std::string out(out_len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in,
                       key_text.size()) <= 0) {
    return std::string();
  }
  out.resize(out_len);
  return platform::text::Base64Encode(out);
}

std::shared_ptr<const SessionKeyRecord> SessionKey() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Only a null key is rebuilt; a successful record stays until ResetSessionKeyForTesting.
  if (!g_key) g_key = RegenerateSessionKey();
  return g_key;
}

void ResetSessionKeyForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_key.reset();
}

}  // namespace Vintor
