/*
 * Encodes and decodes the tagged wire format. TagOutputStream appends heads and big-endian bodies
 * to one growing buffer, narrowing each integer to the smallest type that holds it and encoding
 * zero as a head alone. TagInputStream walks its own copy of the input with a cursor: readers
 * locate a field with SkipToTag, which expects fields in rising tag order, check its type in
 * Begin, then decode the body. SkipField and SkipToStructEnd step over unwanted fields, while
 * depth_ bounds recursion. Errors leave a short message in error_ and return a status code.
 */
#include "analytics_sdk/report/tag_stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace Vintor {

namespace {
// Accepted types per reader, indexed Char, Short, Int32, Int64. Each wider reader also accepts
// every narrower encoding, because the writers narrow values.
constexpr uint32_t Bit(uint8_t type) { return 1u << type; }
constexpr uint32_t kIntegerTypes[] = {
    Bit(kTypeZero) | Bit(kTypeChar),
    Bit(kTypeZero) | Bit(kTypeChar) | Bit(kTypeShort),
    Bit(kTypeZero) | Bit(kTypeChar) | Bit(kTypeShort) | Bit(kTypeInt32),
    Bit(kTypeZero) | Bit(kTypeChar) | Bit(kTypeShort) | Bit(kTypeInt32) | Bit(kTypeInt64),
};
}  // namespace

// offsets_ starts with 0 and receives each element's end, so element i spans offsets_[i] to
// offsets_[i+1]; appending "ab" then "c" gives offsets 0, 2, 3.
void BlobList::Append(std::string_view element) {
  data_.append(element);
  offsets_.push_back(static_cast<uint32_t>(data_.size()));
}

std::string_view BlobList::At(uint32_t i) const {
  // An index out of range yields an empty view rather than an error.
  if (i >= Count()) return std::string_view();
  return std::string_view(data_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
}

// ---- output ----

void TagOutputStream::PutBigEndian(uint64_t value, int bytes) {
  // Most significant byte first: 0x1234 with 2 bytes appends 0x12 then 0x34.
  for (int i = bytes - 1; i >= 0; --i) buffer_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

int TagOutputStream::WriteHead(uint8_t type, int tag) {
  if (tag < 0 || tag > 255 || type > 15) return kTagArgError;
  // Tags 0 to 14 share one byte with the type (tag in the high nibble, type in the low one). A
  // high nibble of 15 means the tag follows in a second byte, so tag 20 of type String1 is written
  // 0xF6 0x14.
  if (tag < 15) {
    buffer_.push_back(static_cast<char>((tag << 4) | type));
  } else {
    buffer_.push_back(static_cast<char>(0xF0 | type));
    buffer_.push_back(static_cast<char>(tag));
  }
  return kTagOk;
}

int TagOutputStream::WriteChar(int8_t value, int tag) {
  // Zero is sent as a Zero-type head with no body.
  if (value == 0) return WriteHead(kTypeZero, tag);
  int rc = WriteHead(kTypeChar, tag);
  if (rc == kTagOk) buffer_.push_back(static_cast<char>(value));
  return rc;
}

int TagOutputStream::WriteShort(int16_t value, int tag) {
  // Each writer hands the value to the next smaller one while it fits, so WriteInt64(300) ends as
  // a Short head with body 0x01 0x2C.
  if (value >= -128 && value <= 127) return WriteChar(static_cast<int8_t>(value), tag);
  int rc = WriteHead(kTypeShort, tag);
  if (rc == kTagOk) PutBigEndian(static_cast<uint16_t>(value), 2);
  return rc;
}

int TagOutputStream::WriteInt32(int32_t value, int tag) {
  if (value >= -32768 && value <= 32767) return WriteShort(static_cast<int16_t>(value), tag);
  int rc = WriteHead(kTypeInt32, tag);
  if (rc == kTagOk) PutBigEndian(static_cast<uint32_t>(value), 4);
  return rc;
}

int TagOutputStream::WriteInt64(int64_t value, int tag) {
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
    return WriteInt32(static_cast<int32_t>(value), tag);
  }
  int rc = WriteHead(kTypeInt64, tag);
  if (rc == kTagOk) PutBigEndian(static_cast<uint64_t>(value), 8);
  return rc;
}

int TagOutputStream::WriteString(std::string_view bytes, int tag) {
  int rc;
  // Strings under 256 bytes get a one-byte length, longer ones a four-byte big-endian length. The
  // upper limit can only be hit where size_t is wider than 32 bits.
  if (bytes.size() < 256) {
    if ((rc = WriteHead(kTypeString1, tag)) != kTagOk) return rc;
    buffer_.push_back(static_cast<char>(bytes.size()));
  } else {
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) return kTagArgError;
    if ((rc = WriteHead(kTypeString4, tag)) != kTagOk) return rc;
    PutBigEndian(bytes.size(), 4);
  }
  buffer_.append(bytes);
  return kTagOk;
}

int TagOutputStream::WriteMap(const BlobMap& map, int tag) {
  int rc = WriteHead(kTypeMap, tag);
  // The entry count is an Int32 field of tag 0, then each entry is a key of tag 0 and a value of
  // tag 1. The loop stops at the first error, and whatever was already appended stays in the
  // buffer.
  if (rc == kTagOk) rc = WriteInt32(static_cast<int32_t>(map.Count()), 0);
  for (uint32_t i = 0; rc == kTagOk && i < map.Count(); ++i) {
    rc = WriteString(map.Key(i), 0);
    if (rc == kTagOk) rc = WriteString(map.Value(i), 1);
  }
  return rc;
}

int TagOutputStream::WriteAttributeMap(const BlobMap& map, int tag) {
  int rc = WriteHead(kTypeMap, tag);
  if (rc == kTagOk) rc = WriteInt32(static_cast<int32_t>(map.Count()), 0);
  for (uint32_t i = 0; rc == kTagOk && i < map.Count(); ++i) {
    rc = WriteString(map.Key(i), 0);
    // The values go out as simple lists of raw bytes, which ReadAttributeMap reads back.
    if (rc == kTagOk) rc = WriteSimpleList(map.Value(i), 1);
  }
  return rc;
}

int TagOutputStream::WriteSimpleList(std::string_view bytes, int tag) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTagArgError;
  int rc = WriteHead(kTypeSimpleList, tag);
  // A simple list is its own head, then a Char head of tag 0 with no body naming the element type,
  // then the byte count as an Int32, then the raw bytes.
  if (rc == kTagOk) rc = WriteHead(kTypeChar, 0);
  if (rc == kTagOk) rc = WriteInt32(static_cast<int32_t>(bytes.size()), 0);
  if (rc == kTagOk) buffer_.append(bytes);
  return rc;
}

int TagOutputStream::WriteList(const BlobList& elements, int tag) {
  int rc = WriteHead(kTypeList, tag);
  if (rc == kTagOk) rc = WriteInt32(static_cast<int32_t>(elements.Count()), 0);
  // Elements are appended as they are, so each must already be a complete encoded field; ReadList
  // returns elements in that same form.
  for (uint32_t i = 0; rc == kTagOk && i < elements.Count(); ++i) buffer_.append(elements.At(i));
  return rc;
}

int TagOutputStream::WriteRaw(std::string_view bytes) {
  buffer_.append(bytes);
  return kTagOk;
}

// ---- input ----

void TagInputStream::SetData(std::string_view bytes) {
  // The bytes are copied, so the caller's buffer need not outlive the stream. The view from
  // FindStruct points into this copy and stays valid until the next SetData.
  buffer_.assign(bytes);
  pos_ = 0;
  error_[0] = '\0';
}

void TagInputStream::SetError(const char* text) {
  std::snprintf(error_, sizeof(error_), "%s", text);
}

int TagInputStream::Fail(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(error_, sizeof(error_), fmt, args);  // cut to 31 characters
  va_end(args);
  return kTagFormatError;
}

int TagInputStream::Overflow() {
  return Fail("buffer overflow when peekBuf, over %u.", size());
}

uint64_t TagInputStream::GetBigEndian(int bytes) {
  uint64_t v = 0;
  // Callers check Has(bytes) first; this reads without bounds checks and moves the cursor past the
  // bytes.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(buffer_[pos_ + i]);
  pos_ += bytes;
  return v;
}

int TagInputStream::ReadHead(uint8_t* type, uint8_t* tag, uint32_t* size) {
  if (!Has(1)) return Overflow();
  // The cursor is not moved; *size reports 1 or 2 so that the caller can step past the head.
  uint8_t b = static_cast<uint8_t>(buffer_[pos_]);
  *type = b & 0x0F;
  *tag = b >> 4;
  *size = 1;
  // A tag nibble of 15 is the escape for a tag stored in the next byte.
  if (*tag == 15) {
    if (!Has(2)) return Overflow();
    *tag = static_cast<uint8_t>(buffer_[pos_ + 1]);
    *size = 2;
  }
  return kTagOk;
}

int TagInputStream::SkipToTag(int tag) {
  for (;;) {
    // Running out at a field boundary counts as absence, not as a format error; Fail here only
    // records the message.
    if (AtEnd()) {
      Fail("tag %d not found", tag);
      return kTagAbsent;
    }
    uint8_t type = 0, found = 0;
    uint32_t head = 0;
    int rc = ReadHead(&type, &found, &head);
    if (rc != kTagOk) return rc;
    if (found == tag) return kTagOk;
    // Fields are expected in rising tag order. A smaller tag is skipped, head then body. A larger
    // tag or a struct end means the wanted one is absent, and the cursor stays on that head so
    // that a later read of a larger tag can still find it.
    if (found < tag && type != kTypeStructEnd) {
      pos_ += head;
      if ((rc = SkipField(type)) != kTagOk) return rc;
      continue;
    }
    Fail("tag %d not found", found);
    return kTagAbsent;
  }
}

int TagInputStream::SkipField(uint8_t type) {
  // Counts this call in depth_ and undoes it on every return, so recursion through nested maps,
  // lists and structs fails beyond kMaxDepth levels.
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  } guard(depth_);
  if (depth_ > kMaxDepth) return Fail("nesting too deep");

  // The remaining bytes are checked before moving, so a body length past the data returns Overflow
  // and the cursor stays in range.
  auto advance = [this](uint64_t n) {
    if (!Has(n)) return Overflow();
    pos_ += static_cast<uint32_t>(n);
    return kTagOk;
  };
  // Each nested field is read head first, stepped over, then its body skipped recursively.
  auto skip_fields = [this](uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t t = 0, g = 0;
      uint32_t head = 0;
      int rc = ReadHead(&t, &g, &head);
      if (rc != kTagOk) return rc;
      pos_ += head;
      if ((rc = SkipField(t)) != kTagOk) return rc;
    }
    return kTagOk;
  };

  switch (type) {
    case kTypeChar: return advance(1);
    case kTypeShort: return advance(2);
    case kTypeInt32:
    case kTypeFloat: return advance(4);
    case kTypeInt64:
    case kTypeDouble: return advance(8);
    case kTypeString1: {
      if (!Has(1)) return Overflow();
      uint8_t len = static_cast<uint8_t>(buffer_[pos_]);
      ++pos_;
      return advance(len);
    }
    case kTypeString4: {
      if (!Has(4)) return Overflow();
      // The four-byte length comes from the data itself; advance rejects it if it runs past the
      // end.
      return advance(GetBigEndian(4));
    }
    case kTypeMap: {
      int32_t count = 0;
      // The count is an ordinary field of tag 0 read through ReadInt32. A map skips two fields per
      // entry, key and value, and 2 × count cannot overflow 64 bits.
      int rc = ReadInt32(count, 0, true);
      if (rc != kTagOk) return rc;
      if (count < 0) return Fail("invalid map, tag: %d, size: %d", 0, count);
      return skip_fields(2ull * static_cast<uint64_t>(count));
    }
    case kTypeList: {
      int32_t count = 0;
      int rc = ReadInt32(count, 0, true);
      if (rc != kTagOk) return rc;
      if (count < 0) return Fail("invalid size, tag: %d, type: %d, size: %d", 0, kTypeList, count);
      return skip_fields(static_cast<uint64_t>(count));
    }
    // A nested struct is skipped to its matching end head.
    case kTypeStructBegin: return SkipToStructEnd();
    case kTypeStructEnd:
    // A struct end or a zero has no body to skip.
    case kTypeZero: return kTagOk;
    case kTypeSimpleList: {
      uint8_t t = 0, g = 0;
      uint32_t head = 0;
      int rc = ReadHead(&t, &g, &head);
      if (rc != kTagOk) return rc;
      // The inner head names the element type, and only byte lists (Char) are accepted.
      if (t != kTypeChar) return Fail("skipField with invalid type, type value: %d, %d.", kTypeSimpleList, t);
      pos_ += head;
      int32_t count = 0;
      if ((rc = ReadInt32(count, 0, true)) != kTagOk) return rc;
      if (count < 0) return Fail("invalid size, tag: %d, type: %d, %d, size: %d", 0, kTypeSimpleList, t, count);
      return advance(static_cast<uint64_t>(count));
    }
    default: return Fail("skipField with invalid type, type value:%d.", type);
  }
}

// Nested struct begins and ends are counted in a local depth instead of by recursion, and every
// other field goes through SkipField. On success the cursor is just past the matching end head.
int TagInputStream::SkipToStructEnd() {
  int depth = 1;
  for (;;) {
    uint8_t type = 0, tag = 0;
    uint32_t head = 0;
    int rc = ReadHead(&type, &tag, &head);
    if (rc != kTagOk) return rc;
    pos_ += head;
    if (type == kTypeStructBegin) {
      if (++depth > kMaxDepth) return Fail("nesting too deep");
    } else if (type == kTypeStructEnd) {
      if (--depth == 0) return kTagOk;
    } else if ((rc = SkipField(type)) != kTagOk) {
      return rc;
    }
  }
}

// On success the cursor sits at the field's body. A missing optional field returns kTagAbsent,
// which each public reader turns into kTagOk with the target untouched; a missing required field
// becomes a format error. A wrong type is reported with the caller's mismatch format, given the
// tag and the type found.
int TagInputStream::Begin(int tag, bool required, uint32_t accepted, const char* mismatch, uint8_t* type) {
  int rc = SkipToTag(tag);
  if (rc == kTagAbsent) {
    if (!required) return kTagAbsent;
    return Fail("require field not exist, tag: %d", tag);
  }
  if (rc != kTagOk) return rc;
  uint8_t found_tag = 0;
  uint32_t head = 0;
  if ((rc = ReadHead(type, &found_tag, &head)) != kTagOk) return rc;
  pos_ += head;
  if (!(accepted & Bit(*type))) return Fail(mismatch, tag, *type);
  return kTagOk;
}

int TagInputStream::ReadInteger(int64_t* value, int tag, bool required, uint32_t accepted,
                                const char* mismatch) {
  uint8_t type = 0;
  int rc = Begin(tag, required, accepted, mismatch, &type);
  if (rc != kTagOk) return rc;
  // The body width follows the type found: Zero 0, Char 1, Short 2, Int32 4, and 8 otherwise,
  // which only Int64 can reach because every accepted mask excludes the other types.
  int bytes = type == kTypeZero ? 0 : type == kTypeChar ? 1 : type == kTypeShort ? 2 : type == kTypeInt32 ? 4 : 8;
  if (!Has(bytes)) return Overflow();
  uint64_t raw = GetBigEndian(bytes);
  switch (bytes) {
    case 0: *value = 0; break;
    // Casting to the signed type of the body's width restores the sign, so a Char body 0xFF reads
    // as -1.
    case 1: *value = static_cast<int8_t>(raw); break;
    case 2: *value = static_cast<int16_t>(raw); break;
    case 4: *value = static_cast<int32_t>(raw); break;
    default: *value = static_cast<int64_t>(raw); break;
  }
  return kTagOk;
}

int TagInputStream::ReadChar(int8_t& target, int tag, bool required) {
  int64_t v = 0;
  int rc = ReadInteger(&v, tag, required, kIntegerTypes[0], "read 'Char' type mismatch, tag: %d, get type: %d.");
  if (rc == kTagAbsent) return kTagOk;
  if (rc == kTagOk) target = static_cast<int8_t>(v);
  return rc;
}

int TagInputStream::ReadBool(bool& target, int tag, bool required) {
  int8_t v = target ? 1 : 0;
  int rc = ReadChar(v, tag, required);
  // Any nonzero Char reads as true.
  if (rc == kTagOk) target = v != 0;
  return rc;
}

int TagInputStream::ReadShort(int16_t& target, int tag, bool required) {
  int64_t v = 0;
  int rc = ReadInteger(&v, tag, required, kIntegerTypes[1], "read 'Short' type mismatch, tag: %d, get type: %d.");
  if (rc == kTagAbsent) return kTagOk;
  if (rc == kTagOk) target = static_cast<int16_t>(v);
  return rc;
}

int TagInputStream::ReadInt32(int32_t& target, int tag, bool required) {
  int64_t v = 0;
  int rc = ReadInteger(&v, tag, required, kIntegerTypes[2], "read 'Int32' type mismatch, tag: %d, get type: %d.");
  if (rc == kTagAbsent) return kTagOk;
  if (rc == kTagOk) target = static_cast<int32_t>(v);
  return rc;
}

int TagInputStream::ReadInt64(int64_t& target, int tag, bool required) {
  int64_t v = 0;
  int rc = ReadInteger(&v, tag, required, kIntegerTypes[3], "read 'Int64' type mismatch, tag: %d, get type: %d.");
  if (rc == kTagAbsent) return kTagOk;
  if (rc == kTagOk) target = v;
  return rc;
}

int TagInputStream::ReadString(std::string& target, int tag, bool required) {
  uint8_t type = 0;
  int rc = Begin(tag, required, Bit(kTypeString1) | Bit(kTypeString4),
                 "read 'string' type mismatch, tag: %d, get type: %d.", &type);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  uint64_t len;
  if (type == kTypeString1) {
    if (!Has(1)) return Overflow();
    len = GetBigEndian(1);
  } else {
    if (!Has(4)) return Overflow();
    len = GetBigEndian(4);
    // Only four-byte lengths are capped at kMaxStringSize; the Has check below still rejects any
    // length beyond the data.
    if (len > kMaxStringSize) return Fail("invalid string size, tag: %d, size: %d", tag, static_cast<int>(len));
  }
  if (!Has(len)) return Overflow();
  target.assign(buffer_, pos_, len);
  pos_ += static_cast<uint32_t>(len);
  return kTagOk;
}

int TagInputStream::ReadMap(BlobMap& target, int tag, bool required) {
  uint8_t type = 0;
  int rc = Begin(tag, required, Bit(kTypeMap), "read 'map' type mismatch, tag: %d, get type: %d.", &type);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  int32_t count = 0;
  if ((rc = ReadInt32(count, 0, true)) != kTagOk) return rc;
  if (count < 0) return Fail("invalid map, tag: %d, size: %d", tag, count);
  // Captures one whole encoded field, head included, by remembering where it starts and skipping
  // it. The map therefore holds encoded key and value fields, not their decoded text, and
  // BlobMap::Append copies them out of buffer_.
  auto field = [this](std::string_view* out) {
    uint32_t start = pos_;
    uint8_t t = 0, g = 0;
    uint32_t head = 0;
    int r = ReadHead(&t, &g, &head);
    if (r != kTagOk) return r;
    pos_ += head;
    if ((r = SkipField(t)) != kTagOk) return r;
    *out = std::string_view(buffer_).substr(start, pos_ - start);
    return kTagOk;
  };
  for (int32_t i = 0; i < count; ++i) {
    std::string_view key, value;
    if ((rc = field(&key)) != kTagOk) return rc;
    if ((rc = field(&value)) != kTagOk) return rc;
    target.Append(key, value);
  }
  return kTagOk;
}

int TagInputStream::ReadAttributeMap(BlobMap& target, int tag) {
  uint8_t type = 0;
  int rc = Begin(tag, false, Bit(kTypeMap), "read 'map' type mismatch, tag: %d, get type: %d.", &type);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  int32_t count = 0;
  if ((rc = ReadInt32(count, 0, true)) != kTagOk) return rc;
  if (count < 0) return Fail("invalid map, tag: %d, size: %d", tag, count);
  // Unlike ReadMap, entries are decoded: each key must be a string of tag 0 and each value a
  // simple list of tag 1, matching WriteAttributeMap.
  for (int32_t i = 0; i < count; ++i) {
    std::string key, value;
    if ((rc = ReadString(key, 0, true)) != kTagOk) return rc;
    if ((rc = ReadSimpleList(value, 1, true)) != kTagOk) return rc;
    target.Append(key, value);
  }
  return kTagOk;
}

int TagInputStream::ReadSimpleList(std::string& target, int tag, bool required) {
  uint8_t type = 0;
  int rc = Begin(tag, required, Bit(kTypeSimpleList), "type mismatch, tag: %d, type: %d", &type);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  uint8_t inner = 0, g = 0;
  uint32_t head = 0;
  if ((rc = ReadHead(&inner, &g, &head)) != kTagOk) return rc;
  if (inner != kTypeChar) return Fail("type mismatch, tag: %d, type: %d, %d", tag, type, inner);
  pos_ += head;
  int32_t count = 0;
  if ((rc = ReadInt32(count, 0, true)) != kTagOk) return rc;
  if (count < 0) return Fail("invalid size, tag: %d, type: %d, %d, size: %d", tag, type, inner, count);
  // The length is checked against the data before anything is allocated.
  if (!Has(static_cast<uint64_t>(count))) return Overflow();
  target.assign(buffer_, pos_, static_cast<size_t>(count));
  pos_ += static_cast<uint32_t>(count);
  return kTagOk;
}

int TagInputStream::ReadList(BlobList& target, int tag, bool required) {
  uint8_t type = 0;
  int rc = Begin(tag, required, Bit(kTypeList), "read 'vector' type mismatch, tag: %d, get type: %d.", &type);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  int32_t count = 0;
  if ((rc = ReadInt32(count, 0, true)) != kTagOk) return rc;
  if (count < 0) return Fail("invalid size, tag: %d, type: %d, size: %d", tag, type, count);
  // Each element is stored whole, head included, so WriteList can write it back unchanged.
  for (int32_t i = 0; i < count; ++i) {
    uint32_t start = pos_;
    uint8_t t = 0, g = 0;
    uint32_t head = 0;
    if ((rc = ReadHead(&t, &g, &head)) != kTagOk) return rc;
    pos_ += head;
    if ((rc = SkipField(t)) != kTagOk) return rc;
    target.Append(std::string_view(buffer_).substr(start, pos_ - start));
  }
  return kTagOk;
}

int TagInputStream::ReadRawUInt32(uint32_t& target) {
  // These four bytes have no head, so no tag search or type check takes place.
  if (!Has(4)) return Overflow();
  target = static_cast<uint32_t>(GetBigEndian(4));
  return kTagOk;
}

int TagInputStream::FindStruct(int tag, bool required, std::string_view* body) {
  uint8_t type = 0;
  *body = std::string_view();
  // The body starts as a null view, which ReadStruct takes to mean absent when Begin reports
  // kTagAbsent.
  int rc = Begin(tag, required, Bit(kTypeStructBegin), "read 'struct' type mismatch, tag: %d, get type: %d.", &type);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  // start is just past the begin head. SkipToStructEnd leaves the cursor past the end head, so
  // pos_ - 1 - start counts the fields in between when that head is one byte, as WriteStruct
  // writes it with tag 0.
  uint32_t start = pos_;
  if ((rc = SkipToStructEnd()) != kTagOk) return rc;
  *body = std::string_view(buffer_).substr(start, pos_ - 1 - start);
  // ReadStruct treats a null data pointer as an absent struct, so a present but empty struct must
  // carry a non-null pointer.
  if (body->data() == nullptr) *body = std::string_view(buffer_.data() + start, 0);
  return kTagOk;
}

}  // namespace Vintor
