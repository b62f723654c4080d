/*
 * Checks the tag encoding against bytes written out by hand, and the decoder against crafted and
 * broken input. Each field starts with a head byte whose high nibble is the tag and whose low
 * nibble is the type. Tags 15 to 255 set the high nibble to F and add a tag byte. Integers take
 * the narrowest signed width that holds them, big-endian, and zero takes a type with no payload.
 * Writers are checked through the space-separated Hex of their buffer; readers through their
 * status, their output and their error text.
 */
#include "analytics_sdk/report/tag_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "analytics_sdk/report/packages.h"
#include "tests/analytics_sdk/report/sdk_test_support.h"

namespace Vintor {
namespace {

using sdk_test::Hex;

// Golden bytes written out by hand.
struct WriteCase {
  const char* name;
  // Returns the writer's status, which must be kTagOk before the bytes are compared.
  std::function<int(TagOutputStream&)> write;
  std::string expected_hex;
};

TEST(TagOutputStreamTest, WritesTheDocumentedBytes) {
  const std::string s255(255, 'a'), s256(256, 'b');
  // A few traced: 300 at tag 1 is "11 01 2C", head 0x11 for a short at tag 1 followed by 0x012C.
  // "A6 03 77 69 6E" is type 6 at tag 10, length 3, then the bytes. In the struct, 0A opens, 0B
  // closes and 2C is a zero at tag 2. The byte list "6D 00 0C" writes a char head 00 for its
  // elements, then its count as a field at tag 0, here the zero head 0C.
  const WriteCase cases[] = {
      {"int32 0 at tag 4 is a zero head", [](auto& o) { return o.WriteInt32(0, 4); }, "4C"},
      {"char 1 at tag 8", [](auto& o) { return o.WriteChar(1, 8); }, "80 01"},
      {"int32 2 at tag 0", [](auto& o) { return o.WriteInt32(2, 0); }, "00 02"},
      {"int32 300 at tag 1", [](auto& o) { return o.WriteInt32(300, 1); }, "11 01 2C"},
      {"string win at tag 10", [](auto& o) { return o.WriteString("win", 10); }, "A6 03 77 69 6E"},
      {"empty byte list at tag 6", [](auto& o) { return o.WriteSimpleList("", 6); }, "6D 00 0C"},
      {"tag 20 int32", [](auto& o) { return o.WriteInt32(100000, 20); }, "F2 14 00 01 86 A0"},
      {"tag 14 keeps one byte", [](auto& o) { return o.WriteChar(5, 14); }, "E0 05"},
      {"tag 15 takes two bytes", [](auto& o) { return o.WriteChar(5, 15); }, "F0 0F 05"},
      {"tag 255", [](auto& o) { return o.WriteString("", 255); }, "F6 FF 00"},
      {"int64 0", [](auto& o) { return o.WriteInt64(0, 0); }, "0C"},
      {"127 is char", [](auto& o) { return o.WriteInt64(127, 0); }, "00 7F"},
      {"128 is short", [](auto& o) { return o.WriteInt64(128, 0); }, "01 00 80"},
      {"-128 is char", [](auto& o) { return o.WriteInt64(-128, 0); }, "00 80"},
      {"-129 is short", [](auto& o) { return o.WriteInt64(-129, 0); }, "01 FF 7F"},
      {"32767 is short", [](auto& o) { return o.WriteInt64(32767, 0); }, "01 7F FF"},
      {"32768 is int32", [](auto& o) { return o.WriteInt64(32768, 0); }, "02 00 00 80 00"},
      {"-32769 is int32", [](auto& o) { return o.WriteInt64(-32769, 0); }, "02 FF FF 7F FF"},
      {"2^31-1 is int32", [](auto& o) { return o.WriteInt64(2147483647LL, 0); }, "02 7F FF FF FF"},
      {"2^31 is int64", [](auto& o) { return o.WriteInt64(2147483648LL, 0); }, "03 00 00 00 00 80 00 00 00"},
      {"-2^31-1 is int64", [](auto& o) { return o.WriteInt64(-2147483649LL, 0); }, "03 FF FF FF FF 7F FF FF FF"},
      {"-1 int64 is char", [](auto& o) { return o.WriteInt64(-1, 0); }, "00 FF"},
      {"a struct at tag 0", [](auto& o) { ResponsePackage p; p.result = -1; return o.WriteStruct(p, 0); },
       "0A 00 FF 16 00 2C 36 00 0B"},
      {"map of one entry", [](auto& o) { BlobMap m; m.Append("sdk_platform", "2"); return o.WriteMap(m, 0); },
       "08 00 01 06 0C 73 64 6B 5F 70 6C 61 74 66 6F 72 6D 16 01 32"},
  };
  for (const auto& c : cases) {
    TagOutputStream out;
    ASSERT_EQ(c.write(out), kTagOk) << c.name;
    EXPECT_EQ(Hex(out.buffer()), c.expected_hex) << c.name;
  }
  // A length up to 255 fits type 6 with one length byte: 1 + 1 + 255 = 257 bytes. A length of 256
  // needs type 7 with a four-byte length: 1 + 4 + 256 = 261.
  TagOutputStream out;
  ASSERT_EQ(out.WriteString(s255, 0), kTagOk);
  EXPECT_EQ(Hex(out.buffer().substr(0, 3)), "06 FF 61");
  EXPECT_EQ(out.buffer().size(), 257u);
  TagOutputStream out2;
  ASSERT_EQ(out2.WriteString(s256, 0), kTagOk);
  EXPECT_EQ(Hex(out2.buffer().substr(0, 6)), "07 00 00 01 00 62");
  EXPECT_EQ(out2.buffer().size(), 261u);
}

// Tags must lie in 0 to 255, the most one tag byte can hold.
TEST(TagOutputStreamTest, RefusesTagsOutsideTheRange) {
  TagOutputStream out;
  EXPECT_EQ(out.WriteInt32(1, 256), kTagArgError);
  EXPECT_EQ(out.WriteInt32(1, -1), kTagArgError);
}

// Every width WriteInt64 picks, from char through int32, must be read back with its sign by both
// the int32 and the int64 reader.
TEST(TagInputStreamTest, WidensWithSign) {
  struct Case {
    int64_t value;
  } cases[] = {{0}, {1}, {-1}, {127}, {-128}, {128}, {-129}, {32767}, {-32768}, {32768}, {-32769},
               {2147483647LL}, {-2147483648LL}};
  for (const auto& c : cases) {
    TagOutputStream out;
    ASSERT_EQ(out.WriteInt64(c.value, 3), kTagOk);
    TagInputStream in(out.buffer());
    // 99 is not among the cases, so a read that leaves the output untouched fails the check.
    int32_t v32 = 99;
    ASSERT_EQ(in.ReadInt32(v32, 3, true), kTagOk) << c.value;
    EXPECT_EQ(v32, c.value);
    TagInputStream in64(out.buffer());
    int64_t v64 = 99;
    ASSERT_EQ(in64.ReadInt64(v64, 3, true), kTagOk);
    EXPECT_EQ(v64, c.value);
  }
  // An int64 value is not accepted by the int32 reader.
  TagOutputStream out;
  // 2^40 gets an int64 head, which the int32 reader refuses rather than narrowing.
  out.WriteInt64(1LL << 40, 0);
  TagInputStream in(out.buffer());
  int32_t v = 0;
  EXPECT_EQ(in.ReadInt32(v, 0, true), kTagFormatError);
  EXPECT_STREQ(in.error(), "read 'Int32' type mismatch, tag");  // cut to 31 characters
}

// Reading tag 20 must step over one field of each kind at tags 0 to 5: a struct, a map, a list, a
// byte list, a long string and an int64.
TEST(TagInputStreamTest, SkipsNestedFieldsBeforeTheWantedTag) {
  TagOutputStream out;
  BlobMap map;
  map.Append("k", "v");
  BlobList list("string");
  {
    TagOutputStream e;
    e.WriteString("element", 0);
    list.Append(e.buffer());
  }
  ResponsePackage nested;
  nested.field1 = "inner";
  ASSERT_EQ(out.WriteStruct(nested, 0), kTagOk);
  ASSERT_EQ(out.WriteMap(map, 1), kTagOk);
  ASSERT_EQ(out.WriteList(list, 2), kTagOk);
  ASSERT_EQ(out.WriteSimpleList(std::string("\x01\x02\x03", 3), 3), kTagOk);
  // 300 bytes take the long string form with its four-byte length.
  ASSERT_EQ(out.WriteString(std::string(300, 'x'), 4), kTagOk);
  ASSERT_EQ(out.WriteInt64(1LL << 40, 5), kTagOk);
  ASSERT_EQ(out.WriteString("found", 20), kTagOk);

  TagInputStream in(out.buffer());
  std::string s;
  ASSERT_EQ(in.ReadString(s, 20, true), kTagOk) << in.error();
  EXPECT_EQ(s, "found");
  // The found field is the last one, so ending exactly at the buffer's end shows each skipped
  // field was measured to the byte.
  EXPECT_TRUE(in.AtEnd());
}

// The stream holds only an int32 at tag 5.
TEST(TagInputStreamTest, RequiredAndOptionalAbsentFields) {
  TagOutputStream out;
  out.WriteInt32(7, 5);
  {
    TagInputStream in(out.buffer());
    int32_t v = 42;
    // A missing optional field still returns kTagOk.
    EXPECT_EQ(in.ReadInt32(v, 2, false), kTagOk);
    EXPECT_EQ(v, 42);  // left as made
  }
  {
    TagInputStream in(out.buffer());
    int32_t v = 42;
    EXPECT_EQ(in.ReadInt32(v, 6, true), kTagFormatError);
    EXPECT_STREQ(in.error(), "require field not exist, tag: 6");
  }
}

// Each length or count must be refused against the data actually present, and the output string
// must stay empty. In the last case, the F head announces a tag byte that never comes.
TEST(TagInputStreamTest, RefusesBadSizesWithoutReadingOrAllocating) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"long string of 100 MiB + 1", std::string("\x07\x06\x40\x00\x01", 5)},
      {"long string of 0xFFFFFFFF", std::string("\x07\xFF\xFF\xFF\xFF", 5)},
      {"long string longer than the data", std::string("\x07\x00\x00\x10\x00xx", 7)},
      {"short string longer than the data", std::string("\x06\x05" "ab", 4)},
      {"string head only", std::string("\x06", 1)},
      {"two-byte head cut", std::string("\xF6", 1)},
  };
  for (const auto& c : cases) {
    TagInputStream in(c.bytes);
    std::string s;
    EXPECT_EQ(in.ReadString(s, 0, true), kTagFormatError) << c.name;
    EXPECT_TRUE(s.empty()) << c.name;
  }
  TagInputStream in(std::string("\x07\x06\x40\x00\x01", 5));
  std::string s;
  in.ReadString(s, 0, true);
  // This message is cut to 31 characters as well.
  EXPECT_STREQ(in.error(), "invalid string size, tag: 0, si");

  // A byte list is head 0D, a char head 00, then the count as an integer field at tag 0. Here 02
  // 7F FF FF FF is an int32 count of 2^31-1, and 00 FF is a char count of -1.
  struct ListCase {
    const char* name;
    std::string bytes;
  } lists[] = {
      {"byte list of 2^31-1 bytes announced", std::string("\x0D\x00\x02\x7F\xFF\xFF\xFF", 7)},
      {"negative byte list count", std::string("\x0D\x00\x00\xFF", 4)},
      {"inner head not char", std::string("\x0D\x01\x00\x00", 4)},
  };
  for (const auto& c : lists) {
    TagInputStream lin(c.bytes);
    std::string target;
    EXPECT_EQ(lin.ReadSimpleList(target, 0, true), kTagFormatError) << c.name;
  }
  // Maps and lists announcing more entries than the data holds end at the data's end.
  for (const std::string& bytes : {std::string("\x08\x02\x7F\xFF\xFF\xFF", 6), std::string("\x09\x02\x7F\xFF\xFF\xFF\x0C", 7),
                                   std::string("\x08\x00\xFF", 3)}) {
    // The first byte picks the reader: 08 is a map at tag 0, 09 a list. The first two cases
    // announce 2^31-1 entries in an int32 count; the third announces a char count of -1.
    TagInputStream min(bytes);
    BlobMap m;
    BlobList l;
    EXPECT_EQ(bytes[0] == 8 ? min.ReadMap(m, 0, true) : min.ReadList(l, 0, true), kTagFormatError);
  }
}

// Reaching tag 2 means skipping through 100000 levels at tag 1, which must end in kTagFormatError
// rather than a stack overflow.
TEST(TagInputStreamTest, DeepNestingIsAnErrorNotAStackOverflow) {
  // 100000 lists at tag 1, each the single element of the one before.
  std::string nested;
  // Head 19 is a list at tag 1, and 00 01 is its count, the char 1.
  for (int i = 0; i < 100000; ++i) nested += std::string("\x19\x00\x01", 3);  // list at tag 1, count 1
  // 2C, a zero at tag 2, is the sought field, placed after all the nesting.
  TagInputStream in(nested + std::string("\x2C", 1));
  int32_t v = 0;
  EXPECT_EQ(in.ReadInt32(v, 2, true), kTagFormatError);
  // 100000 struct-open heads with no close.
  std::string structs(100000, '\x0A');
  TagInputStream sin(structs);
  ResponsePackage p;
  EXPECT_EQ(sin.ReadStruct(p, 0, true), kTagFormatError);
}

}  // namespace
}  // namespace Vintor
