/*
 * Turns one event into the bytes of a request frame and takes a reply apart again. On the way out,
 * the event record is serialized, placed as the only element of a RequestPackage, written,
 * gzipped, padded to the AES block size, encrypted, wrapped with the header map, and framed. On
 * the way back, the frame is stripped, the body decrypted and inflated under a byte bound, the
 * ResponsePacket read, and its "detail" attribute decoded as a ResponsePackage. SessionKey is
 * fetched separately by each direction, and either direction fails when it yields nothing.
 */
#include "analytics_sdk/report/request_codec.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/session_key.h"
#include "analytics_sdk/report/utils/aes_cbc.h"
#include "analytics_sdk/report/utils/gzip.h"
#include "analytics_sdk/report/vintor_client.h"

namespace Vintor {

// For example, "a=b\nc" becomes "a%3Db c", and "x\0y" becomes "x". A literal '%' passes through
// unchanged.
std::string EscapeParamValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\0': return out;
      case '\r':
      case '\n': out += ' '; break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out += c; break;
    }
  }
  return out;
}

// errno is cleared first, so that an ERANGE left over from an earlier call cannot reject a valid
// value. A value with leading digits is accepted: "1234ms" gives 1234. A value with no digits, or
// one out of range, falls back to the current time in milliseconds since the epoch.
int64_t EventTimeOf(const ParamMap& params) {
  auto it = params.find("event_time");
  if (it != params.end()) {
    const char* s = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (end != s && errno != ERANGE) return v;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only the values are escaped; the keys go in as they are. "event_time" sets the record's time and
// also stays among the params. The record is written as a tag-0 struct field, and those bytes
// become the single element of events.
std::optional<RequestPackage> BuildRequestPackage(const std::string& event_code,
                                                  const ParamMap& params, const std::string& app_key) {
  if (event_code.empty()) return std::nullopt;
  EventRecord record;
  record.event_code = event_code;
  record.event_time = EventTimeOf(params);
  for (const auto& [key, value] : params) record.params.Append(key, EscapeParamValue(value));
  TagOutputStream event_out;
  if (event_out.WriteStruct(record, 0) != kTagOk) return std::nullopt;

  RequestPackage package;
  package.field0 = 2;
  package.app_key = app_key;
  package.sdk_version = kSdkVersion;
  package.platform = "win";
  package.events.Append(event_out.buffer());
  return package;
}

BlobMap RequestHeaders(const std::string& wrapped_key) {
  BlobMap headers("string");
  headers.Append("sdk_platform", "2");
  headers.Append("encr_type", "rsapost");
  headers.Append("version", "v2");
  headers.Append("cmd", "request_v2");
  headers.Append("vin_key", wrapped_key);
  headers.Append("kez_version", "3.0");
  headers.Append("TYPE_COMPRESS", "2");
  return headers;
}

// For example, a 100-byte payload gives a total of 104, which is written as 0x00 0x68 and then
// followed by the payload and CR LF. The largest allowed payload, 65531 bytes, gives a total of
// exactly 65535.
std::optional<std::string> FrameSocketRequest(const SocketRequestPackage& package) {
  TagOutputStream out;
  if (package.Write(out) != kTagOk) return std::nullopt;
  const std::string& payload = out.buffer();
  if (payload.size() > kMaxFramePayload) return std::nullopt;  // the length would not fit
  size_t total = payload.size() + 4;
  std::string frame;
  frame.reserve(total);
  frame += static_cast<char>((total >> 8) & 0xFF);
  frame += static_cast<char>(total & 0xFF);
  frame += payload;
  frame += "\r\n";
  return frame;
}

bool EncodeRequestBodyWithKey(const std::string& event_code, const ParamMap& params,
                              const std::string& app_key, std::string& body) {
  if (event_code.empty()) return false;
  auto session = SessionKey();
  if (!session) return false;
  auto package = BuildRequestPackage(event_code, params, app_key);
  if (!package) return false;
  TagOutputStream out;
  if (package->Write(out) != kTagOk) return false;
  auto compressed = utils::GzipCompress(out.buffer());
  if (!compressed) return false;
  // The session key serves as both the AES key and the IV. The input is padded first so that its
  // length is a multiple of the block size; the decoder relies on gzip ignoring these trailing
  // bytes.
  utils::PadToBlock(*compressed);
  auto cipher = utils::AesCbcEncrypt(session->key, session->key, *compressed);
  if (!cipher) return false;
  SocketRequestPackage socket_package;
  socket_package.headers = RequestHeaders(session->wrapped);
  socket_package.body = std::move(*cipher);
  auto frame = FrameSocketRequest(socket_package);
  if (!frame) return false;
  body = std::move(*frame);
  return true;
}

bool EncodeRequestBody(const std::string& event_code, const ParamMap& params, std::string& body) {
  return EncodeRequestBodyWithKey(event_code, params, VintorClient::config().app_key, body);
}

// Replies shorter than 4 bytes are rejected. The 2-byte length prefix is skipped, not read, so
// only the trailing CR LF position and the tagged read decide whether the reply parses.
std::optional<SocketResponsePackage> ParseSocketResponse(std::string_view reply) {
  if (reply.size() < 4) return std::nullopt;
  TagInputStream in(reply.substr(2, reply.size() - 4));
  SocketResponsePackage package;
  if (package.Read(in) != kTagOk) return std::nullopt;
  return package;
}

std::optional<ResponsePackage> DecodeResponseBody(const std::string& encrypted_body) {
  // An empty body, or one whose size is not a whole number of AES blocks, is refused before any
  // session key is fetched.
  if (encrypted_body.empty() || encrypted_body.size() % utils::kAesBlock != 0) return std::nullopt;
  auto session = SessionKey();
  if (!session) return std::nullopt;
  auto plain = utils::AesCbcDecrypt(session->key, session->key, encrypted_body);
  if (!plain) return std::nullopt;
  // The padding stays: inflation stops at the end of the gzip member.
  auto inflated = utils::GzipDecompress(*plain, GetTransportTimings().max_inflated_bytes);
  // Inflated data shorter than 4 bytes cannot hold even the length prefix of a ResponsePacket.
  if (!inflated || inflated->size() < 4) return std::nullopt;
  TagInputStream in(*inflated);
  ResponsePacket packet;
  if (packet.Read(in) != kTagOk) return std::nullopt;
  BlobMap attributes("list<char>");
  if (ReadAttributeMap(packet.attributes, attributes) != kTagOk) return std::nullopt;
  // Only the first "detail" entry is decoded. A failure there is final, and a reply with no such
  // entry yields nullopt.
  for (uint32_t i = 0; i < attributes.Count(); ++i) {
    if (attributes.Key(i) != "detail") continue;
    TagInputStream detail(attributes.Value(i));
    ResponsePackage response;
    if (detail.ReadStruct(response, 0, true) != kTagOk) return std::nullopt;
    return response;
  }
  return std::nullopt;
}

}  // namespace Vintor
