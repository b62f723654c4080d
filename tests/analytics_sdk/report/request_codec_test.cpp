/*
 * Checks the analytics request and reply codec end to end. Requests are built into tag-encoded
 * packages, framed, and encoded with the process's session key, then decoded by the development
 * backend's collector using the test private key. Replies are built by that collector or by hand
 * and decoded to their result. The fixture installs the test key pair before each test and
 * restores the default random source after it, because several tests replace the randomness or the
 * public key that the session key is made from.
 */
#include "analytics_sdk/report/request_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "analytics_sdk/report/packages.h"
#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/session_key.h"
#include "analytics_sdk/report/utils/aes_cbc.h"
#include "analytics_sdk/report/utils/gzip.h"
#include "tests/analytics_sdk/report/sdk_test_support.h"
#include "tools/devbackend/collector/analytics_collector.h"

namespace Vintor {
namespace {

using sdk_test::Hex;
using sdk_test::Unhex;

class RequestCodecTest : public ::testing::Test {
 protected:
  void SetUp() override { sdk_test::UseTestKeys(); }
  // Passing nullptr puts the default random source back, so a test that injects a failing source
  // cannot leave the next test without a session key.
  void TearDown() override { SetRandomSourceForTesting(nullptr); }
};

TEST_F(RequestCodecTest, RequestPackageMatchesTheWalkThrough) {
  // Fixed inputs (code, time parameter and app key) make the output stable, so the whole package
  // can be compared with a literal byte dump.
  auto package = BuildRequestPackage("ev", {{"event_time", "1700000000000"}, {"k", "v"}}, "KEY");
  ASSERT_TRUE(package);
  TagOutputStream out;
  ASSERT_EQ(package->Write(out), kTagOk);
  const std::string event_record =
      "0A 06 00 16 00 26 00 36 02 65 76 4C "
      "58 00 02 06 0A 65 76 65 6E 74 5F 74 69 6D 65 16 0D 31 37 30 30 30 30 30 30 30 30 30 30 30 "
      "06 01 6B 16 01 76 "
      "6D 00 0C 73 00 00 01 8B CF E5 68 00 80 01 90 01 A6 00 0B";
  const std::string expected = "00 02 16 03 4B 45 59 26 00 36 07 31 2E 31 2E 32 2E 33 49 00 01 " + event_record +
                               " 56 00 68 0C 76 00 86 00 96 00 A6 03 77 69 6E";
  EXPECT_EQ(Hex(out.buffer()), expected);

  // And it reads back.
  TagInputStream in(out.buffer());
  RequestPackage read;
  // Reading back leaves each event as raw bytes, so the record inside is read separately as a
  // required struct at tag 0.
  ASSERT_EQ(read.Read(in), kTagOk) << in.error();
  ASSERT_EQ(read.events.Count(), 1u);
  TagInputStream element(read.events.At(0));
  EventRecord record;
  ASSERT_EQ(element.ReadStruct(record, 0, true), kTagOk) << element.error();
  EXPECT_EQ(record.event_code, "ev");
  EXPECT_EQ(record.event_time, 1700000000000LL);
  EXPECT_TRUE(record.field8);
  EXPECT_EQ(record.field9, 1);
}

TEST_F(RequestCodecTest, EscapesValuesNotKeys) {
  struct Case {
    std::string in, out;
  } cases[] = {{"a=b&c|d+e", "a%3Db%26c%7Cd%2Be"}, {"x\r\ny", "x  y"}, {"", ""}, {std::string("ab\0cd", 5), "ab"},
               {"100%", "100%"}};
  // Only the value is escaped: '=', '&', '|' and '+' become percent codes, CR and LF become
  // spaces, a NUL byte ends the value ("ab\0cd" gives "ab"), and '%' itself is kept as it is.
  for (const auto& c : cases) EXPECT_EQ(EscapeParamValue(c.in), c.out) << c.in;

  // The key keeps its special characters while its value is escaped, as the map read back from the
  // stored record shows.
  auto package = BuildRequestPackage("ev", {{"k=&|+", "v=&|+"}}, "KEY");
  ASSERT_TRUE(package);
  TagInputStream element(package->events.At(0));
  EventRecord record;
  ASSERT_EQ(element.ReadStruct(record, 0, true), kTagOk);
  std::map<std::string, std::string> params;
  ASSERT_TRUE(DecodeStringMap(record.params, &params));
  EXPECT_EQ(params.at("k=&|+"), "v%3D%26%7C%2B");
}

TEST_F(RequestCodecTest, EventTimeFromTheParameterOrNow) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // The time parameter is parsed leniently: leading spaces and trailing junk are skipped, so "
  // -42x" gives -42.
  EXPECT_EQ(EventTimeOf({{"event_time", "  -42x"}}), -42);
  EXPECT_EQ(EventTimeOf({{"event_time", "1700000000000"}}), 1700000000000LL);
  // Text that is no number, a missing parameter, or a value beyond int64 all fall back to the
  // current time, checked to lie within a minute after the reading taken above.
  for (const ParamMap& p : {ParamMap{{"event_time", "abc"}}, ParamMap{}, ParamMap{{"event_time", "99999999999999999999999"}}}) {
    int64_t t = EventTimeOf(p);
    EXPECT_GE(t, now);
    EXPECT_LT(t, now + 60000);
  }
}

TEST_F(RequestCodecTest, PaddingAlwaysAddsOneToSixteenBytes) {
  struct Case {
    size_t length;
    size_t added;
    char value;
  } cases[] = {{30, 2, 2}, {32, 16, 16}, {0, 16, 16}, {1, 15, 15}};
  // Padding always adds 1 to 16 bytes, each holding the count. For example, 30 bytes get two bytes
  // of 2, while a length that is already a multiple of 16 (0 or 32) gets a whole block of sixteen
  // 16s.
  for (const auto& c : cases) {
    std::string data(c.length, 'x');
    utils::PadToBlock(data);
    ASSERT_EQ(data.size(), c.length + c.added);
    EXPECT_EQ(data.substr(c.length), std::string(c.added, c.value));
  }
}

TEST_F(RequestCodecTest, FrameCarriesTheLengthAndCrLf) {
  SocketRequestPackage package;
  package.body = std::string(94, 'z');  // payload: 08 0C 1D 00 00 5E + 94 bytes = 100
  auto frame = FrameSocketRequest(package);
  ASSERT_TRUE(frame);
  // The frame is the two length bytes, the 100-byte payload and CR LF: 2 + 100 + 2 = 104, and the
  // leading length counts the whole frame, 104 being 0x68.
  ASSERT_EQ(frame->size(), 104u);
  EXPECT_EQ(Hex(frame->substr(0, 2)), "00 68");
  EXPECT_EQ(Hex(frame->substr(102)), "0D 0A");

  package.body = std::string(65531, 'z');
  // With a 65531-byte body the frame exceeds 65535 bytes even before its header is counted, so its
  // length cannot be written.
  EXPECT_FALSE(FrameSocketRequest(package)) << "a length that does not fit 16 bits is refused";
}

TEST_F(RequestCodecTest, EncodedRequestDecodesWithThePrivateKey) {
  std::string body = "untouched";
  // An empty event code is refused, and a refused call leaves the output string as it was.
  EXPECT_FALSE(EncodeRequestBodyWithKey("", {{"a", "b"}}, "APPKEY", body));
  EXPECT_EQ(body, "untouched");

  ParamMap params{{"event_time", "1700000000123"}, {"text", "x=1&y=2\r\n"}, {"zh", "\xE4\xB8\xAD"}};
  ASSERT_TRUE(EncodeRequestBodyWithKey("installer_stage", params, "APPKEY", body));
  // The payload starts with the header map.
  EXPECT_EQ(Hex(body.substr(2, 19)), "08 00 07 06 0C 73 64 6B 5F 70 6C 61 74 66 6F 72 6D 16 01");

  std::string error;
  // The collector decodes with the private half of the test pair. The session key it recovers must
  // equal this process's key, and the app key, SDK version and platform must come through.
  auto event = devbackend::DecodeRequestFrame(body, sdk_test::TestPrivateKey(), &error);
  ASSERT_TRUE(event) << error;
  EXPECT_EQ(event->app_key, "APPKEY");
  EXPECT_EQ(event->sdk_version, "1.1.2.3");
  EXPECT_EQ(event->platform, "win");
  EXPECT_EQ(event->event_code, "installer_stage");
  EXPECT_EQ(event->event_time, 1700000000123LL);
  // The collector sees the value as it was escaped on the wire, while the UTF-8 text under "zh"
  // passes unchanged.
  EXPECT_EQ(event->params.at("text"), "x%3D1%26y%3D2  ");
  EXPECT_EQ(event->params.at("zh"), "\xE4\xB8\xAD");
  EXPECT_EQ(event->headers.at("encr_type"), "rsapost");
  EXPECT_EQ(event->headers.at("cmd"), "request_v2");
  EXPECT_EQ(event->headers.at("TYPE_COMPRESS"), "2");
  ASSERT_EQ(event->headers.at("vin_key").size(), 172u);
  auto key = SessionKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(event->session_key, key->key);

  // Every request of the process carries the same wrapped key.
  std::string second;
  ASSERT_TRUE(EncodeRequestBodyWithKey("other", {}, "APPKEY", second));
  auto event2 = devbackend::DecodeRequestFrame(second, sdk_test::TestPrivateKey(), &error);
  ASSERT_TRUE(event2) << error;
  EXPECT_EQ(event2->headers.at("vin_key"), event->headers.at("vin_key"));
}

TEST_F(RequestCodecTest, OversizedRequestIsRefused) {
  std::mt19937 rng(7);
  std::string noise;
  for (int i = 0; i < 70000; ++i) noise += static_cast<char>(1 + rng() % 255);  // no zero byte: it would end the value
  std::string body = "untouched";
  // 70000 random bytes hardly compress, so the encoded request cannot fit the 16-bit frame length;
  // the call fails without touching the output.
  EXPECT_FALSE(EncodeRequestBodyWithKey("big", {{"noise", noise}}, "APPKEY", body));
  EXPECT_TRUE(body == "untouched");
}

TEST_F(RequestCodecTest, NoRandomBytesMeansNoKeyAndNoEncoding) {
  // The cached key is dropped first; otherwise SessionKey would return a key made by an earlier
  // test without needing any random bytes.
  ResetSessionKeyForTesting();
  SetRandomSourceForTesting([](unsigned char*, size_t) { return false; });
  EXPECT_EQ(SessionKey(), nullptr);
  std::string body = "untouched";
  EXPECT_FALSE(EncodeRequestBodyWithKey("ev", {}, "APPKEY", body));
  EXPECT_EQ(body, "untouched");
  // Once randomness is back, a fresh key is made.
  SetRandomSourceForTesting(nullptr);
  auto key = SessionKey();
  ASSERT_TRUE(key);
  // The fresh key is 16 bytes, and encoding works again with it.
  EXPECT_EQ(key->key.size(), 16u);
  EXPECT_TRUE(EncodeRequestBodyWithKey("ev", {}, "APPKEY", body));
}

TEST_F(RequestCodecTest, UnusablePublicKeyMeansNoKey) {
  SetRsaPublicKeyPem("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
  // The bad PEM only takes effect once the cached key is reset; after UseTestKeys puts the good
  // key back, a key is made again.
  ResetSessionKeyForTesting();
  EXPECT_EQ(SessionKey(), nullptr);
  sdk_test::UseTestKeys();
  EXPECT_NE(SessionKey(), nullptr);
}

TEST_F(RequestCodecTest, RepliesDecodeToTheirResult) {
  auto key = SessionKey();
  ASSERT_TRUE(key);
  for (int32_t result : {0, -1, 5}) {
    // Each result makes a round trip through the collector's reply frame, encrypted with this
    // process's session key.
    auto package = ParseSocketResponse(devbackend::BuildReplyFrame(result, key->key));
    ASSERT_TRUE(package);
    auto verdict = DecodeResponseBody(package->body);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->result, result);
  }
  EXPECT_FALSE(ParseSocketResponse("abc"));
  // Fifteen bytes are less than one 16-byte cipher block, and such a body is refused.
  EXPECT_FALSE(DecodeResponseBody(std::string(15, 'x')));
}

// A reply built by hand around a given attribute map or inflated body.
std::string ReplyWithPacketBytes(const std::string& packet_bytes, const std::string& key, bool gzip = true) {
  std::string plain = gzip ? utils::GzipCompress(packet_bytes).value() : packet_bytes;
  utils::PadToBlock(plain);
  SocketResponsePackage response;
  // The session key serves as both the AES key and the IV, as in the hand-written reply below.
  response.body = utils::AesCbcEncrypt(key, key, plain).value();
  TagOutputStream out;
  response.Write(out);
  // The two leading length bytes are left zero, yet the tests using this helper expect
  // ParseSocketResponse to accept the frame.
  return std::string("\x00\x00", 2) + out.buffer() + "\r\n";
}

// A reply written out by hand, with only the packet fields a server must send.
TEST_F(RequestCodecTest, HandWrittenReplyDecodes) {
  auto key = SessionKey();
  ASSERT_TRUE(key);
  // Two encodings of the result are tried, and each must decode to the value paired with it.
  for (auto [result_hex, expected] : {std::pair<const char*, int32_t>{"00 FF", -1}, {"0C", 0}}) {
    const std::string verdict = Unhex(std::string("0A ") + result_hex + " 16 00 2C 36 00 0B");
    const std::string attributes =
        Unhex("08 00 01 06 06") + "detail" + Unhex("1D 00 00") + static_cast<char>(verdict.size()) + verdict;
    const std::string fields = Unhex("10 02 4C 56 00 66 00 7D 00 00") + static_cast<char>(attributes.size()) + attributes;
    const std::string packet = Unhex("00 00 00 00") + fields;  // the length is not checked
    std::string plain = utils::GzipCompress(packet).value();
    utils::PadToBlock(plain);
    const std::string cipher = utils::AesCbcEncrypt(key->key, key->key, plain).value();
    // Below 128 bytes, the cipher length fits the single length byte written before it, and the
    // frame length byte stays in range.
    ASSERT_LT(cipher.size(), 128u);
    const std::string payload = Unhex("0C 18 0C 2D 00 00") + static_cast<char>(cipher.size()) + cipher;
    // The frame length counts its own two bytes and the closing CR LF, hence the payload size plus
    // 4.
    const std::string frame = std::string(1, '\0') + static_cast<char>(payload.size() + 4) + payload + "\r\n";
    auto package = ParseSocketResponse(frame);
    ASSERT_TRUE(package);
    auto response = DecodeResponseBody(package->body);
    ASSERT_TRUE(response) << result_hex;
    EXPECT_EQ(response->result, expected);
  }
}

TEST_F(RequestCodecTest, RepliesThatDoNotDecode) {
  auto key = SessionKey();
  ASSERT_TRUE(key);
  ResponsePackage verdict;
  verdict.result = -1;
  TagOutputStream detail;
  detail.WriteStruct(verdict, 0);
  // The entry is named "details" rather than "detail", so the decoder finds no verdict in the map.
  BlobMap other("list<char>");
  other.Append("details", detail.buffer());
  ResponsePacket packet;
  packet.attributes = WriteAttributeMap(other);
  TagOutputStream packet_out;
  packet.Write(packet_out);

  auto no_detail = ParseSocketResponse(ReplyWithPacketBytes(packet_out.buffer(), key->key));
  ASSERT_TRUE(no_detail);
  EXPECT_FALSE(DecodeResponseBody(no_detail->body)) << "no entry \"detail\"";

  // Without compression the decrypted bytes are no gzip stream, and decoding must fail.
  auto not_gzip = ParseSocketResponse(ReplyWithPacketBytes(packet_out.buffer(), key->key, false));
  ASSERT_TRUE(not_gzip);
  EXPECT_FALSE(DecodeResponseBody(not_gzip->body)) << "corrupt gzip";

  // Four MiB of zero bytes compress to a small body, so only the inflated size can trip the cap.
  std::string bomb(4 * 1024 * 1024, '\0');
  auto too_big = ParseSocketResponse(ReplyWithPacketBytes(bomb, key->key));
  ASSERT_TRUE(too_big);
  EXPECT_FALSE(DecodeResponseBody(too_big->body)) << "inflation is capped";
}

// Every prefix of a valid frame, and random mutations of it, decode to an error or a value,
// never to a crash, an out-of-bounds read or a huge allocation (run under ASan+UBSan).
TEST_F(RequestCodecTest, CorruptInputNeverCrashes) {
  auto key = SessionKey();
  ASSERT_TRUE(key);
  std::string request;
  ASSERT_TRUE(EncodeRequestBodyWithKey("ev", {{"a", "1"}, {"b", std::string(300, 'q')}}, "APPKEY", request));
  const std::string reply = devbackend::BuildReplyFrame(0, key->key);
  const std::string priv = sdk_test::TestPrivateKey();

  // Every strict prefix of the encoded request must fail to decode.
  for (size_t n = 0; n < request.size(); ++n) {
    std::string error;
    EXPECT_FALSE(devbackend::DecodeRequestFrame(request.substr(0, n), priv, &error)) << n;
  }
  // A prefix of the reply may still parse as a frame, but its body must then fail to decode.
  for (size_t n = 0; n < reply.size(); ++n) {
    auto package = ParseSocketResponse(reply.substr(0, n));
    if (package) {
      EXPECT_FALSE(DecodeResponseBody(package->body)) << n;
    }
  }

  // The plain packages: an event record is a struct field, so every cut is an error.
  auto built = BuildRequestPackage("ev", {{"a", "1"}, {"b", std::string(300, 'q')}}, "APPKEY");
  const std::string event_field(built->events.At(0));
  for (size_t n = 0; n < event_field.size(); ++n) {
    TagInputStream in(event_field.substr(0, n));
    EventRecord record;
    EXPECT_NE(in.ReadStruct(record, 0, true), kTagOk) << n;
  }
  TagOutputStream package_out;
  built->Write(package_out);
  const std::string package_bytes = package_out.buffer();

  // A fixed seed makes every run apply the same mutations, so a failure can be replayed.
  std::mt19937 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    // Odd rounds mutate the whole package and even rounds the event record alone. Each round makes
    // one to four edits: overwrite a byte, erase up to eight bytes, or insert up to four copies of
    // one byte.
    std::string mutated = round % 2 ? package_bytes : event_field;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % mutated.size();
      switch (rng() % 3) {
        case 0: mutated[at] = static_cast<char>(rng()); break;
        case 1: mutated.erase(at, 1 + rng() % 8); break;
        default: mutated.insert(at, std::string(1 + rng() % 4, static_cast<char>(rng()))); break;
      }
      // An empty string would make the next rng() % mutated.size() divide by zero, so one byte is
      // put back.
      if (mutated.empty()) mutated = "\x0A";
    }
    TagInputStream in(mutated);
    if (round % 2) {
      RequestPackage p;
      // The result is ignored: only a crash or a sanitizer report fails this test.
      p.Read(in);
    } else {
      EventRecord r;
      in.ReadStruct(r, 0, true);
    }
    std::string m = reply;
    // Each round also changes one random byte of the reply, and decodes its body whenever the
    // frame still parses.
    m[rng() % m.size()] = static_cast<char>(rng());
    if (auto package = ParseSocketResponse(m)) DecodeResponseBody(package->body);
  }
}

}  // namespace
}  // namespace Vintor
