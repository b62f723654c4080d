// Shared pieces of the SDK tests: the test key pair and hex helpers.
#pragma once

#include <string>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/session_key.h"
#include "tests/support/files.h"

namespace sdk_test {

inline std::string TestPublicKey() {
  return test_support::ReadFile(std::string(PN_TEST_KEYS_DIR) + "/analytics_test_public.pem");
}
inline std::string TestPrivateKey() {
  return test_support::ReadFile(std::string(PN_TEST_KEYS_DIR) + "/analytics_test_private.pem");
}

// The SDK wraps its session keys with the test public key from now on.
inline void UseTestKeys() {
  Vintor::SetRsaPublicKeyPem(TestPublicKey());
  Vintor::ResetSessionKeyForTesting();
}

inline std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

}  // namespace sdk_test
