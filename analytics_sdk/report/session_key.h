// The process's session key: 16 hex characters that are both the AES-128 key and the IV,
// and their RSA-wrapped Base64 form that travels in every request's header map.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Vintor {

struct SessionKeyRecord {
  std::string wrapped;  // 172 Base64 characters
  std::string key;      // 16 upper-case hex characters
};

// Made on first use from 8 random bytes and kept for the process. Null while no key can be
// made (no random bytes, no usable public key): nothing is encrypted then, and the next call
// tries again. There is no built-in fallback key.
std::shared_ptr<const SessionKeyRecord> SessionKey();

// RSA (PKCS#1 v1.5) encryption of `key_text` under the PEM public key, Base64-encoded;
// empty on failure.
std::string RsaWrapKey(std::string_view key_text, const std::string& public_key_pem);

// Forgets the key, so the next use makes a new one (tests only).
void ResetSessionKeyForTesting();

}  // namespace Vintor
