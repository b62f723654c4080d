/*
 * Builds the signing headers of a backend request. Each call takes a millisecond timestamp,
 * reseeds the per-thread generator from the current second and draws a nonce. It then signs body,
 * timestamp, key and nonce through MakeSignature and writes seven entries whose keys end in ": ".
 * The generator state is thread-local, so one thread's draws never change another thread's
 * sequence.
 */
#include "src/common/webclient/signed_headers.h"

#include <ctime>

#include <fmt/format.h>

#include "src/common/webclient/backend_settings.h"
#include "src/common/base/device_id.h"
#include "libs/md5/md5.h"

namespace web_client {
namespace {

thread_local std::uint32_t t_random_state = 1;

}  // namespace

void SeedRequestRandom(unsigned seed) { t_random_state = seed; }

int RequestRandom() {
  // One step from seed 1: 1 * 214013 + 2531011 = 2745024, and 2745024 >> 16 = 41, so the first
  // value is 41. The unsigned state wraps modulo 2^32.
  t_random_state = t_random_state * 214013u + 2531011u;
  return static_cast<int>((t_random_state >> 16) & 0x7fff);
}

void BuildSignedHeaders(const std::string& body, HeaderMap& headers) {
  const std::uint64_t timestamp = NowMs();
  SeedRequestRandom(static_cast<unsigned>(std::time(nullptr)));
  // RequestRandom never exceeds 32767, so the modulo leaves it unchanged and the nonce always lies
  // between 100000 and 132767.
  const std::uint32_t nonce = static_cast<std::uint32_t>(RequestRandom() % 900000 + 100000);
  const std::string signature = curl::MakeSignature(body, timestamp, RequestSignKey(), nonce);
  const std::string guid = base::pral_guid::GetDeviceGuid();
  headers["Zuz-Access-Businessid: "] = "pral";
  headers["Content-Type: "] = "application/json";
  headers["Zuz-Access-Requestid: "] = fmt::format("{}-{}", guid, timestamp);
  headers["Zuz-Access-Timestamp: "] = std::to_string(timestamp);
  headers["Zuz-Access-Nonce: "] = std::to_string(nonce);
  headers["Zuz-Access-Signature: "] = signature;
  headers["Zuz-Access-Guid: "] = guid;
}

namespace curl {

std::string MakeSignature(std::string_view body, std::uint64_t timestamp, const std::string& key,
                          std::uint32_t nonce) {
  // Example: body "ab", timestamp 5, key "k" and nonce 100000 are hashed as the text "ab5k100000".
  const std::string text = fmt::format("{}{}{}{}", body, timestamp, key, nonce);
  std::string hex = base::Md5Hex(text);
  // Lower-cases A to F, so the result is lower-case whatever case Md5Hex returns.
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return hex;
}

}  // namespace curl
}  // namespace web_client
