// The packages of the analytics wire protocol.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "analytics_sdk/report/tag_stream.h"

namespace Vintor {

// One analytics event.
struct EventRecord {
  static constexpr const char* kTypeName = "event.EventRecord";
  std::string field0, field1, field2;
  std::string event_code;             // tag 3, required
  int32_t field4 = 0;
  BlobMap params{"string"};           // tag 5: keys and values as text when written
  std::string field6;                 // byte list, always written empty
  int64_t event_time = 0;             // tag 7, required
  bool field8 = true;
  int16_t field9 = 1;
  std::string field10;

  int Write(TagOutputStream& out) const;
  int Read(TagInputStream& in);
};

// What one request carries.
struct RequestPackage {
  static constexpr const char* kTypeName = "common.RequestPackage";
  int32_t field0 = 0;
  std::string app_key, field2, sdk_version;
  BlobList events{"event.EventRecord"};  // each element a whole struct field of tag 0
  std::string field5;
  BlobMap field6{"string"};
  std::string field7, field8, field9;
  std::string platform;

  int Write(TagOutputStream& out) const;
  int Read(TagInputStream& in);
};

struct SocketRequestPackage {
  static constexpr const char* kTypeName = "common.SocketRequestPackage";
  BlobMap headers{"string"};
  std::string body;

  int Write(TagOutputStream& out) const;
  int Read(TagInputStream& in);
};

struct SocketResponsePackage {
  static constexpr const char* kTypeName = "common.SocketResponsePackage";
  int32_t field0 = 0;
  BlobMap field1{"string"};
  std::string body;
  std::string field3;  // written only when not empty

  int Write(TagOutputStream& out) const;
  int Read(TagInputStream& in);
};

// The decrypted and inflated reply: a 4-byte big-endian length, then the fields.
struct ResponsePacket {
  uint32_t length = 0;
  int16_t field1 = 2;
  int8_t field2 = 0;
  int32_t field3 = 0;
  int32_t field4 = 0;
  std::string field5, field6;
  std::string attributes;  // tag 7: the encoded AttributeMap
  int32_t field8 = 0;
  BlobMap field9{"string"}, field10{"string"};

  // Whole packet, length prefix included.
  int Write(TagOutputStream& out) const;
  int Read(TagInputStream& in);
};

// The server's verdict.
struct ResponsePackage {
  static constexpr const char* kTypeName = "common.ResponsePackage";
  int32_t result = 0;  // -1: the request failed
  std::string field1;
  int64_t field2 = 0;
  std::string field3;

  int Write(TagOutputStream& out) const;
  int Read(TagInputStream& in);
};

// Attribute map of a ResponsePacket: string -> byte list, as a map field of tag 0.
int ReadAttributeMap(const std::string& bytes, BlobMap& target);
std::string WriteAttributeMap(const BlobMap& map);

// A map read from the wire keeps encoded fields; this decodes string keys and values.
bool DecodeStringMap(const BlobMap& encoded, std::map<std::string, std::string>* out);

}  // namespace Vintor
