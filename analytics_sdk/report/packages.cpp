/*
 * Encodes and decodes the wire protocol's structs field by field through the tag streams. Each
 * struct writes its fields in ascending tag order and reads them back in that order, with a flag
 * saying whether each tag is required. PN_TRY makes the first stream result other than kTagOk the
 * method's result, so a failure stops at that field and leaves the later fields as they were.
 * ResponsePacket encodes its fields into a separate stream, so that a 4-byte big-endian length
 * counting itself can go in front of them. The free functions wrap the attribute map as a tag-0
 * map field and decode string maps read from the wire.
 */
#include "analytics_sdk/report/packages.h"

namespace Vintor {

// The do/while(0) makes PN_TRY a single statement, so it stays correct after a bare if, as in
// SocketResponsePackage::Write.
#define PN_TRY(expr)                 \
  do {                               \
    int rc_ = (expr);                \
    if (rc_ != kTagOk) return rc_;   \
  } while (0)

int EventRecord::Write(TagOutputStream& out) const {
  PN_TRY(out.WriteString(field0, 0));
  PN_TRY(out.WriteString(field1, 1));
  PN_TRY(out.WriteString(field2, 2));
  PN_TRY(out.WriteString(event_code, 3));
  PN_TRY(out.WriteInt32(field4, 4));
  PN_TRY(out.WriteMap(params, 5));
  PN_TRY(out.WriteSimpleList(field6, 6));
  PN_TRY(out.WriteInt64(event_time, 7));
  PN_TRY(out.WriteChar(field8 ? 1 : 0, 8));
  PN_TRY(out.WriteShort(field9, 9));
  PN_TRY(out.WriteString(field10, 10));
  return kTagOk;
}

// Only event_code and event_time are required here. Because no read asks for tag 6, field6 keeps
// whatever value it held before Read.
int EventRecord::Read(TagInputStream& in) {
  PN_TRY(in.ReadString(field0, 0, false));
  PN_TRY(in.ReadString(field1, 1, false));
  PN_TRY(in.ReadString(field2, 2, false));
  PN_TRY(in.ReadString(event_code, 3, true));
  PN_TRY(in.ReadInt32(field4, 4, false));
  PN_TRY(in.ReadMap(params, 5, false));
  PN_TRY(in.ReadInt64(event_time, 7, true));  // tag 6 is skipped on the way
  PN_TRY(in.ReadBool(field8, 8, false));
  PN_TRY(in.ReadShort(field9, 9, false));
  PN_TRY(in.ReadString(field10, 10, false));
  return kTagOk;
}

int RequestPackage::Write(TagOutputStream& out) const {
  PN_TRY(out.WriteInt32(field0, 0));
  PN_TRY(out.WriteString(app_key, 1));
  PN_TRY(out.WriteString(field2, 2));
  PN_TRY(out.WriteString(sdk_version, 3));
  PN_TRY(out.WriteList(events, 4));
  PN_TRY(out.WriteString(field5, 5));
  PN_TRY(out.WriteMap(field6, 6));
  PN_TRY(out.WriteString(field7, 7));
  PN_TRY(out.WriteString(field8, 8));
  PN_TRY(out.WriteString(field9, 9));
  PN_TRY(out.WriteString(platform, 10));
  return kTagOk;
}

int RequestPackage::Read(TagInputStream& in) {
  // The first five tags are required and the rest are optional, so an older package that stops
  // after the event list still decodes.
  PN_TRY(in.ReadInt32(field0, 0, true));
  PN_TRY(in.ReadString(app_key, 1, true));
  PN_TRY(in.ReadString(field2, 2, true));
  PN_TRY(in.ReadString(sdk_version, 3, true));
  PN_TRY(in.ReadList(events, 4, true));
  PN_TRY(in.ReadString(field5, 5, false));
  PN_TRY(in.ReadMap(field6, 6, false));
  PN_TRY(in.ReadString(field7, 7, false));
  PN_TRY(in.ReadString(field8, 8, false));
  PN_TRY(in.ReadString(field9, 9, false));
  PN_TRY(in.ReadString(platform, 10, false));
  return kTagOk;
}

int SocketRequestPackage::Write(TagOutputStream& out) const {
  PN_TRY(out.WriteMap(headers, 0));
  PN_TRY(out.WriteSimpleList(body, 1));
  return kTagOk;
}

int SocketRequestPackage::Read(TagInputStream& in) {
  PN_TRY(in.ReadMap(headers, 0, true));
  PN_TRY(in.ReadSimpleList(body, 1, true));
  return kTagOk;
}

int SocketResponsePackage::Write(TagOutputStream& out) const {
  PN_TRY(out.WriteInt32(field0, 0));
  PN_TRY(out.WriteMap(field1, 1));
  PN_TRY(out.WriteSimpleList(body, 2));
  // An empty field3 is left off the wire. Read treats tag 3 as optional, so both forms decode, and
  // an absent tag 3 leaves field3 unchanged.
  if (!field3.empty()) PN_TRY(out.WriteString(field3, 3));
  return kTagOk;
}

int SocketResponsePackage::Read(TagInputStream& in) {
  PN_TRY(in.ReadInt32(field0, 0, true));
  PN_TRY(in.ReadMap(field1, 1, true));
  PN_TRY(in.ReadSimpleList(body, 2, true));
  PN_TRY(in.ReadString(field3, 3, false));
  return kTagOk;
}

// The fields start at tag 1 and go into a scratch stream first, because the length has to be known
// before anything is written to out.
int ResponsePacket::Write(TagOutputStream& out) const {
  TagOutputStream fields;
  PN_TRY(fields.WriteShort(field1, 1));
  PN_TRY(fields.WriteChar(field2, 2));
  PN_TRY(fields.WriteInt32(field3, 3));
  PN_TRY(fields.WriteInt32(field4, 4));
  PN_TRY(fields.WriteString(field5, 5));
  PN_TRY(fields.WriteString(field6, 6));
  PN_TRY(fields.WriteSimpleList(attributes, 7));
  PN_TRY(fields.WriteInt32(field8, 8));
  PN_TRY(fields.WriteMap(field9, 9));
  PN_TRY(fields.WriteMap(field10, 10));
  // The length counts the 4 prefix bytes as well. For example, 100 bytes of fields give 104,
  // written as 00 00 00 68.
  uint32_t len = static_cast<uint32_t>(fields.buffer().size() + 4);
  std::string prefix{static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                     static_cast<char>(len >> 8), static_cast<char>(len)};
  out.WriteRaw(prefix);
  out.WriteRaw(fields.buffer());
  return kTagOk;
}

// The raw prefix is consumed first, so that the tagged reads start at tag 1.
int ResponsePacket::Read(TagInputStream& in) {
  PN_TRY(in.ReadRawUInt32(length));  // stored, compared with nothing
  PN_TRY(in.ReadShort(field1, 1, true));
  PN_TRY(in.ReadChar(field2, 2, false));
  PN_TRY(in.ReadInt32(field3, 3, false));
  PN_TRY(in.ReadInt32(field4, 4, true));
  PN_TRY(in.ReadString(field5, 5, true));
  PN_TRY(in.ReadString(field6, 6, true));
  PN_TRY(in.ReadSimpleList(attributes, 7, true));
  PN_TRY(in.ReadInt32(field8, 8, false));
  PN_TRY(in.ReadMap(field9, 9, false));
  PN_TRY(in.ReadMap(field10, 10, false));
  return kTagOk;
}

int ResponsePackage::Write(TagOutputStream& out) const {
  PN_TRY(out.WriteInt32(result, 0));
  PN_TRY(out.WriteString(field1, 1));
  PN_TRY(out.WriteInt64(field2, 2));
  PN_TRY(out.WriteString(field3, 3));
  return kTagOk;
}

int ResponsePackage::Read(TagInputStream& in) {
  PN_TRY(in.ReadInt32(result, 0, true));
  PN_TRY(in.ReadString(field1, 1, true));
  PN_TRY(in.ReadInt64(field2, 2, true));
  PN_TRY(in.ReadString(field3, 3, true));
  return kTagOk;
}

// Reads from a fresh stream over the given bytes. The caller chooses the value type through the
// BlobMap it passes; the response decoder uses "list<char>".
int ReadAttributeMap(const std::string& bytes, BlobMap& target) {
  TagInputStream in(bytes);
  return in.ReadAttributeMap(target, 0);
}

std::string WriteAttributeMap(const BlobMap& map) {
  TagOutputStream out;
  out.WriteAttributeMap(map, 0);
  return out.Take();
}

// Each key is decoded as a string field of tag 0 and each value as one of tag 1. At the first
// failure the function returns false, and the pairs decoded before it stay in *out. A key that
// repeats overwrites the value stored earlier.
bool DecodeStringMap(const BlobMap& encoded, std::map<std::string, std::string>* out) {
  for (uint32_t i = 0; i < encoded.Count(); ++i) {
    std::string key, value;
    TagInputStream k(encoded.Key(i)), v(encoded.Value(i));
    if (k.ReadString(key, 0, true) != kTagOk || v.ReadString(value, 1, true) != kTagOk) return false;
    (*out)[key] = value;
  }
  return true;
}

#undef PN_TRY

}  // namespace Vintor
