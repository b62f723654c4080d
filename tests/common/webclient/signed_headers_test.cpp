/*
 * Checks request signing. MakeSignature is compared with an OpenSSL MD5 of body, timestamp, key
 * and nonce, and the tests also cover the seven headers BuildSignedHeaders adds, the nonce shared
 * within one second, the per-thread request random generator, and BackendUrl's rewriting onto the
 * API base. The signing key and API base come from the variables set in main() of the network test
 * environment. That is why the expected signature uses kTestSignKey and the expected URL uses the
 * shared backend's HTTP base.
 */
#include "src/common/webclient/signed_headers.h"

#include <openssl/evp.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "src/common/webclient/backend_settings.h"
#include "src/common/base/device_id.h"
#include "tests/common/webclient/network_test_env.h"

namespace {

// Independent oracle: lower-case MD5 hex computed with OpenSSL.
std::string OracleMd5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // length becomes the digest size (16 bytes for MD5), so the loop writes 32 hex digits; hex holds
  // two digits and the terminating NUL.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  char hex[3];
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
    out += hex;
  }
  return out;
}

TEST(MakeSignatureTest, HashesBodyTimestampKeyAndNonceInLowerCase) {
  struct Case {
    std::string body;
    std::uint64_t timestamp;
    std::uint32_t nonce;
  };
  // The nonces 100000 and 132767 are the two ends of the range the header test checks.
  const Case cases[] = {
      {"", 1700000000123ULL, 100000},                               // empty body signs the rest
      {"{\"a\":1}", 1, 132767},                                      // compact JSON
      {"{\"name\":\"\xe5\xa2\xa8\xe5\xb8\x86\"}", 1733900000000ULL, 123456},  // UTF-8 bytes as sent
  };
  // A key unlike the test key, so the result must come from the argument and not from the setting.
  const std::string key = "00112233445566778899aabbccddeeff";
  for (const auto& c : cases) {
    const std::string got = web_client::curl::MakeSignature(c.body, c.timestamp, key, c.nonce);
    EXPECT_EQ(got, OracleMd5(c.body + std::to_string(c.timestamp) + key + std::to_string(c.nonce)))
        << c.body;
    // The digest must be lower case: no upper-case hex letter may appear anywhere in it.
    EXPECT_EQ(got.find_first_of("ABCDEF"), std::string::npos);
  }
  // The signature of the empty body is the digest of timestamp, key and nonce alone.
  EXPECT_EQ(web_client::curl::MakeSignature("", 5, key, 100000), OracleMd5("5" + key + "100000"));
}

TEST(BuildSignedHeadersTest, SevenHeadersSignedWithTheKeySetting) {
  web_client::HeaderMap headers;
  const std::string body = "{\"k\":\"v\"}";
  web_client::BuildSignedHeaders(body, headers);
  ASSERT_EQ(headers.size(), 7u);
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  // The names carry their trailing colon and space, and the list is in alphabetical order, so the
  // comparison below also fixes the order in which HeaderMap iterates.
  const std::vector<std::string> expected = {
      "Content-Type: ",         "Zuz-Access-Businessid: ", "Zuz-Access-Guid: ",
      "Zuz-Access-Nonce: ",     "Zuz-Access-Requestid: ",  "Zuz-Access-Signature: ",
      "Zuz-Access-Timestamp: "};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(headers["Zuz-Access-Businessid: "], "pral");
  EXPECT_EQ(headers["Content-Type: "], "application/json");
  const std::string guid = base::pral_guid::GetDeviceGuid();
  EXPECT_EQ(headers["Zuz-Access-Guid: "], guid);
  // Example: a guid G and a timestamp 1700000000123 give the request id G-1700000000123.
  EXPECT_EQ(headers["Zuz-Access-Requestid: "], guid + "-" + headers["Zuz-Access-Timestamp: "]);
  const int nonce = std::stoi(headers["Zuz-Access-Nonce: "]);
  EXPECT_GE(nonce, 100000);
  EXPECT_LE(nonce, 132767);
  // The key comes from the setting (the test key), not the built-in one.
  EXPECT_EQ(headers["Zuz-Access-Signature: "],
            OracleMd5(body + headers["Zuz-Access-Timestamp: "] + net_test::kTestSignKey +
                      headers["Zuz-Access-Nonce: "]));
}

// The second is read before and after both calls; if it moved, the pair may straddle two seconds,
// so up to five attempts are made.
TEST(BuildSignedHeadersTest, SameSecondGivesSameNonceButOwnSignature) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    web_client::HeaderMap a, b;
    web_client::BuildSignedHeaders("{\"x\":1}", a);
    web_client::BuildSignedHeaders("{\"x\":2}", b);
    if (std::time(nullptr) != before) continue;  // crossed a second boundary; try again
    EXPECT_EQ(a["Zuz-Access-Nonce: "], b["Zuz-Access-Nonce: "]);
    EXPECT_NE(a["Zuz-Access-Signature: "], b["Zuz-Access-Signature: "]);
    return;
  }
  FAIL() << "could not make two calls within one second";
}

TEST(RequestRandomTest, PerThreadGeneratorStartsFromTheDefaultSeed) {
  // The first values of the C runtime generator for seed 1, in a thread that never seeded it.
  int first = -1, second = -1;
  // A new thread gives a generator that no earlier call in this process has touched.
  std::thread([&] {
    first = web_client::RequestRandom();
    second = web_client::RequestRandom();
  }).join();
  EXPECT_EQ(first, 41);
  EXPECT_EQ(second, 18467);
}

TEST(BackendUrlTest, ApiBaseReplacesSchemeHostAndPort) {
  // http_base matches the API base main() exported, so it replaces the scheme, host and port of
  // either URL while the path and query stay.
  const std::string base = net_test::SharedBackend().http_base();
  EXPECT_EQ(web_client::BackendUrl("https://api.playnook.morvane.com/v3/pral_recall"),
            base + "/v3/pral_recall");
  EXPECT_EQ(web_client::BackendUrl("https://api-test.playnook.morvane.com:8443/upload/x?remote_path=a/b"),
            base + "/upload/x?remote_path=a/b");
}

}  // namespace
