// Request encoding and the wire frame: an event becomes a RequestPackage, gzip, AES-128-CBC
// under the session key, a SocketRequestPackage with the header map, and a frame of
// [u16 big-endian length = payload + 4][payload][CR LF]. Replies are undone step by step.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "analytics_sdk/report/packages.h"

namespace Vintor {

using ParamMap = std::map<std::string, std::string>;

constexpr size_t kMaxFramePayload = 65531;  // what the 16-bit length can carry
constexpr char kSdkVersion[] = "1.1.2.3";

// CR and LF become a blank; & + = | become %26 %2B %3D %7C; the result ends at a zero byte.
std::string EscapeParamValue(std::string_view text);

// The event time of the parameter "event_time" (a signed decimal), else the current time.
int64_t EventTimeOf(const ParamMap& params);

std::optional<RequestPackage> BuildRequestPackage(const std::string& event_code,
                                                  const ParamMap& params, const std::string& app_key);

// The header map of every socket request package.
BlobMap RequestHeaders(const std::string& wrapped_key);

std::optional<std::string> FrameSocketRequest(const SocketRequestPackage& package);

// True: `body` holds the whole request frame. False (empty event code, no session key, an
// encoding failure, a payload over 65,531 bytes): `body` is left as it was.
bool EncodeRequestBody(const std::string& event_code, const ParamMap& params, std::string& body);
// The same with an explicit application key.
bool EncodeRequestBodyWithKey(const std::string& event_code, const ParamMap& params,
                              const std::string& app_key, std::string& body);

// The payload is the reply without its first two and last two bytes.
std::optional<SocketResponsePackage> ParseSocketResponse(std::string_view reply);
std::optional<ResponsePackage> DecodeResponseBody(const std::string& encrypted_body);

}  // namespace Vintor
