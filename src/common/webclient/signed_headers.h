// The signed Zuz-Access headers of backend requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace web_client {

// Header name -> value, sent in byte-wise ascending order of the names.
using HeaderMap = std::map<std::string, std::string>;

// Adds the seven signed headers for body. The keys end in ": " so that a header line is the key
// followed by the value (Content-Type, Zuz-Access-Businessid "pral", -Guid, -Nonce, -Requestid,
// -Signature, -Timestamp).
void BuildSignedHeaders(const std::string& body, HeaderMap& headers);

// The request's random numbers: the C runtime's generator as the backend expects it (values
// 0 to 32767, state per thread, default seed 1).
void SeedRequestRandom(unsigned seed);
int RequestRandom();

namespace curl {

// Lower-case MD5 hex of body, timestamp, key and nonce (decimal, no separators).
std::string MakeSignature(std::string_view body, std::uint64_t timestamp, const std::string& key,
                          std::uint32_t nonce);

}  // namespace curl
}  // namespace web_client
