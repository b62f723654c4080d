// The tag-typed serializer of the analytics wire protocol: fields are a head (tag and type)
// and a body; integers are big-endian and narrowed to the smallest type holding the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vintor {

enum TagType : uint8_t {
  kTypeChar = 0,
  kTypeShort = 1,
  kTypeInt32 = 2,
  kTypeInt64 = 3,
  kTypeFloat = 4,
  kTypeDouble = 5,
  kTypeString1 = 6,
  kTypeString4 = 7,
  kTypeMap = 8,
  kTypeList = 9,
  kTypeStructBegin = 10,
  kTypeStructEnd = 11,
  kTypeZero = 12,
  kTypeSimpleList = 13,
};

// Status codes.
constexpr int kTagOk = 0;
constexpr int kTagFormatError = -3;  // data ends early, wrong type, missing field, bad size
constexpr int kTagArgError = -5;     // allocation failure or invalid argument
constexpr int kTagAbsent = -6;       // inside a reader only: an absent optional field

constexpr uint32_t kMaxStringSize = 104857600;  // 100 MiB accepted on reading

// The growable byte string of the streams.
using ByteBuffer = std::string;

// Byte strings kept back to back with an offset table.
class BlobList {
 public:
  explicit BlobList(std::string type_name = "string") : type_name_(std::move(type_name)) {}
  void Append(std::string_view element);
  uint32_t Count() const { return static_cast<uint32_t>(offsets_.size() - 1); }
  std::string_view At(uint32_t i) const;
  const std::string& type_name() const { return type_name_; }

 private:
  std::string type_name_;
  std::vector<uint32_t> offsets_{0};
  std::string data_;
};

// A map field's content: keys and values in insertion order.
class BlobMap {
 public:
  explicit BlobMap(std::string value_type = "string") : values_(std::move(value_type)) {}
  void Append(std::string_view key, std::string_view value) {
    keys_.Append(key);
    values_.Append(value);
  }
  uint32_t Count() const { return keys_.Count(); }
  std::string_view Key(uint32_t i) const { return keys_.At(i); }
  std::string_view Value(uint32_t i) const { return values_.At(i); }

 private:
  BlobList keys_{"string"};
  BlobList values_;
};

class TagOutputStream {
 public:
  int WriteHead(uint8_t type, int tag);
  int WriteChar(int8_t value, int tag);
  int WriteShort(int16_t value, int tag);
  int WriteInt32(int32_t value, int tag);
  int WriteInt64(int64_t value, int tag);
  int WriteString(std::string_view bytes, int tag);
  int WriteMap(const BlobMap& map, int tag);            // values as strings
  int WriteAttributeMap(const BlobMap& map, int tag);   // values as byte lists
  int WriteSimpleList(std::string_view bytes, int tag);
  int WriteList(const BlobList& elements, int tag);     // elements are whole encoded fields
  int WriteRaw(std::string_view bytes);

  // Struct field: begin head, the package's fields, end head.
  template <class Package>
  int WriteStruct(const Package& package, int tag) {
    TagOutputStream inner;
    int rc = package.Write(inner);
    if (rc != kTagOk) return rc;
    if ((rc = WriteHead(kTypeStructBegin, tag)) != kTagOk) return rc;
    buffer_.append(inner.buffer_);
    return WriteHead(kTypeStructEnd, 0);
  }

  const ByteBuffer& buffer() const { return buffer_; }
  ByteBuffer Take() { return std::move(buffer_); }

 private:
  void PutBigEndian(uint64_t value, int bytes);
  ByteBuffer buffer_;
};

class TagInputStream {
 public:
  TagInputStream() = default;
  explicit TagInputStream(std::string_view bytes) { SetData(bytes); }
  void SetData(std::string_view bytes);

  // Reads the head at the position without moving.
  int ReadHead(uint8_t* type, uint8_t* tag, uint32_t* size);
  // Moves field by field to the head of `tag`: kTagOk found, kTagAbsent not found (a larger
  // tag, a struct end, or the end of the data at a field boundary), kTagFormatError on data
  // that ends inside a head or a body.
  int SkipToTag(int tag);
  int SkipField(uint8_t type);
  int SkipToStructEnd();

  int ReadChar(int8_t& target, int tag, bool required);
  int ReadBool(bool& target, int tag, bool required);
  int ReadShort(int16_t& target, int tag, bool required);
  int ReadInt32(int32_t& target, int tag, bool required);
  int ReadInt64(int64_t& target, int tag, bool required);
  int ReadString(std::string& target, int tag, bool required);
  // Entries are stored as their complete encoded key and value fields.
  int ReadMap(BlobMap& target, int tag, bool required);
  int ReadAttributeMap(BlobMap& target, int tag);
  int ReadSimpleList(std::string& target, int tag, bool required);
  int ReadList(BlobList& target, int tag, bool required);
  // Four raw big-endian bytes at the position (no head).
  int ReadRawUInt32(uint32_t& target);

  template <class Package>
  int ReadStruct(Package& package, int tag, bool required) {
    std::string_view body;
    int rc = FindStruct(tag, required, &body);
    if (rc != kTagOk || body.data() == nullptr) return rc;
    if (depth_ >= kMaxDepth) return Fail("nesting too deep");
    TagInputStream inner(body);
    inner.depth_ = depth_ + 1;
    rc = package.Read(inner);
    if (rc != kTagOk) SetError(inner.error());
    return rc;
  }

  const char* error() const { return error_; }
  uint32_t position() const { return pos_; }
  uint32_t size() const { return static_cast<uint32_t>(buffer_.size()); }
  bool AtEnd() const { return pos_ >= buffer_.size(); }

 private:
  static constexpr int kMaxDepth = 64;
  int Fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void SetError(const char* text);
  int Overflow();
  bool Has(uint64_t n) const { return n <= buffer_.size() - pos_; }
  uint64_t GetBigEndian(int bytes);
  // Common part of the readers: find the field, check the type; `type` gets the type found.
  int Begin(int tag, bool required, uint32_t accepted_types, const char* mismatch, uint8_t* type);
  int ReadInteger(int64_t* value, int tag, bool required, uint32_t accepted, const char* mismatch);
  int FindStruct(int tag, bool required, std::string_view* body);

  ByteBuffer buffer_;
  uint32_t pos_ = 0;
  int depth_ = 0;
  char error_[32] = {0};
};

}  // namespace Vintor
