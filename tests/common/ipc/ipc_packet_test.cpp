/*
 * Checks the packet layer of the IPC code against fixed tables. It covers how role numbers map to
 * client names, and the JSON and wire text that a freshly built packet produces. It also covers
 * what PacketFromJson accepts or rejects with base::JsonError, the reasons Filtered gives for
 * dropping a packet, and the names of the init mutex. Each test builds its packets directly or
 * parses literal JSON. Table tests stream the input into the failure message, so a broken row
 * names itself.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "src/common/base/json_reader.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/ipc/ipc_packet.h"

namespace {

using nlohmann::json;

// Roles missing from the name table map to UNKNOWN, including 0, -1 and numbers that sit between
// named roles such as 10007 and 70002.
TEST(ClientNameTest, Table) {
  struct Case {
    std::int32_t role;
    const char* name;
  } cases[] = {{0, "UNKNOWN"},          {10001, "AppStore"},      {10007, "UNKNOWN"},
               {10008, "PralInstaller"}, {10011, "PralInstallerDownloader"},
               {10012, "UNKNOWN"},       {10015, "UNKNOWN"},       {10018, "UNKNOWN"},
               {-1, "UNKNOWN"},          {20001, "PralZarureVur"}, {40001, "PralAppstore"},
               {70001, "PralNetbar"},    {70002, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_EQ(ipc::GetClientName(c.role), c.name) << c.role;
}

// The constructor fills every optional field except response_channel. to_process_id starts at 0,
// which the filter table below treats as matching any process.
TEST(PacketTest, ConstructorStampsEveryOptionalButTheResponseChannel) {
  ipc::IpcPacket p(ipc::kPralInstaller, ipc::kPralZarureVur, 80001, json{{"a", 1}}, false);
  json j = ipc::PacketToJson(p);
  for (const char* key : {"from", "to", "msg_id", "data", "uac", "handle_self_ipc", "send_time_us", "unique_id",
                          "from_process_id", "to_process_id"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_FALSE(j.contains("response_channel"));
  EXPECT_EQ(j["from_process_id"], platform::process::CurrentProcessId());
  EXPECT_EQ(j["to_process_id"], 0);
  // unique_id is checked only for its length of 36 characters, not for its content.
  EXPECT_EQ(j["unique_id"].get<std::string>().size(), 36u);
  // The send time must lie within 5e6 microseconds (five seconds) of NowMicroseconds. That is
  // loose enough for a slow machine but still catches a value in the wrong unit.
  EXPECT_NEAR(static_cast<double>(j["send_time_us"].get<std::uint64_t>()),
              static_cast<double>(ipc::NowMicroseconds()), 5e6);
  // Keys come out sorted, compact, and the wire text ends with one NUL counted in its length.
  std::string wire = ipc::PacketToWire(p);
  EXPECT_EQ(wire.back(), '\0');
  // find returning size() - 1 proves the terminating NUL is the only one, so the JSON text itself
  // holds none.
  EXPECT_EQ(wire.find('\0'), wire.size() - 1);
  // rfind at position 0 is a starts-with test. Because data sorts before from, and from_process_id
  // follows from, the prefix fixes both the key order and the compact form.
  EXPECT_EQ(wire.rfind("{\"data\":{\"a\":1},\"from\":10008,\"from_process_id\":", 0), 0u) << wire;
  EXPECT_EQ(wire.find(' '), std::string::npos);
}

// Only data, from, msg_id and to are given. The rest keep their defaults: uac true,
// handle_self_ipc false, both process ids 0, and send_time_us, unique_id and response_channel
// empty.
TEST(PacketTest, ReadsDefaultsOfAnEmptyPacket) {
  ipc::IpcPacket p;
  ipc::PacketFromJson(json::parse(R"({"data":null,"from":1,"msg_id":2,"to":3})"), p);
  EXPECT_EQ(p.from, 1);
  EXPECT_EQ(p.to, 3);
  EXPECT_EQ(p.msg_id, 2);
  EXPECT_TRUE(p.data.is_null());
  EXPECT_EQ(p.uac, true);
  EXPECT_EQ(p.handle_self_ipc, false);
  EXPECT_EQ(p.from_process_id, 0u);
  EXPECT_EQ(p.to_process_id, 0u);
  EXPECT_FALSE(p.send_time_us || p.unique_id || p.response_channel);
}

// Numbers are truncated toward zero into int32: 10008.7 gives 10008 and -5.9 gives -5. Values out
// of range (2147483648, 1e20, -1e20) throw. So do a string role, missing data or to, a uac that is
// 1 or null, a negative to_process_id, send_time_us of 1e30, or a numeric unique_id. A fractional
// from_process_id and unknown keys are accepted, and a top-level array is refused.
TEST(PacketTest, NumbersAndTypesAreChecked) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t from;
  } cases[] = {
      {R"({"data":1,"from":10008.7,"msg_id":2,"to":3})", true, 10008},
      {R"({"data":1,"from":-5.9,"msg_id":2,"to":3})", true, -5},
      {R"({"data":1,"from":2147483647,"msg_id":2,"to":3})", true, 2147483647},
      {R"({"data":1,"from":2147483648,"msg_id":2,"to":3})", false, 0},
      {R"({"data":1,"from":1e20,"msg_id":2,"to":3})", false, 0},
      {R"({"data":1,"from":-1e20,"msg_id":2,"to":3})", false, 0},
      {R"({"data":1,"from":"1","msg_id":2,"to":3})", false, 0},
      {R"({"from":1,"msg_id":2,"to":3})", false, 0},
      {R"({"data":1,"from":1,"msg_id":2})", false, 0},
      {R"({"data":1,"from":1,"msg_id":2,"to":3,"uac":1})", false, 0},
      {R"({"data":1,"from":1,"msg_id":2,"to":3,"uac":null})", false, 0},
      {R"({"data":1,"from":1,"msg_id":2,"to":3,"to_process_id":-1})", false, 0},
      {R"({"data":1,"from":1,"msg_id":2,"to":3,"send_time_us":1e30})", false, 0},
      {R"({"data":1,"from":1,"msg_id":2,"to":3,"from_process_id":12.5})", true, 1},
      {R"({"data":1,"from":1,"msg_id":2,"to":3,"unique_id":5})", false, 0},
      {R"({"data":1,"from":1,"msg_id":2,"to":3,"extra":[1]})", true, 1},
      {R"([1,2])", false, 0},
  };
  for (const auto& c : cases) {
    // A fresh packet for each row, so no field carries over from an earlier case.
    ipc::IpcPacket p;
    if (c.ok) {
      EXPECT_NO_THROW(ipc::PacketFromJson(json::parse(c.text), p)) << c.text;
      EXPECT_EQ(p.from, c.from) << c.text;
    } else {
      EXPECT_THROW(ipc::PacketFromJson(json::parse(c.text), p), base::JsonError) << c.text;
    }
  }
}

// Strings are checked as UTF-8 only when written. The invalid bytes make PacketToWire throw
// json::type_error, while valid multibyte text passes.
TEST(PacketTest, InvalidUtf8CannotBeWritten) {
  ipc::IpcPacket p(ipc::kPralInstaller, ipc::kPralZarureVur, 1, json("\xff\xfe"), false);
  EXPECT_THROW(ipc::PacketToWire(p), json::type_error);
  ipc::IpcPacket ok(ipc::kPralInstaller, ipc::kPralZarureVur, 1, json("安装"), false);
  EXPECT_NE(ipc::PacketToWire(ok).find("安装"), std::string::npos);
}

// Filtered returns nullopt to deliver a packet, or a reason to drop it, and each row breaks one
// rule. The target role must match. The target pid matches when it is 0 or equal to me, and fails
// when missing. A packet whose from_process_id equals me is skipped unless handle_self_ipc is
// true, and a missing handle_self_ipc acts as false. A missing sender pid is never taken for self.
TEST(FilterTest, Table) {
  // me stands in for the receiving process's id and is passed to Filtered explicitly.
  const std::uint64_t me = 4242;
  auto packet = [](ipc::ClientType to, std::optional<std::uint64_t> to_pid, std::optional<bool> self,
                   std::optional<std::uint64_t> from_pid) {
    ipc::IpcPacket p;
    p.to = to;
    p.to_process_id = to_pid;
    p.handle_self_ipc = self;
    p.from_process_id = from_pid;
    return p;
  };
  struct Case {
    ipc::IpcPacket p;
    const char* reason;
  } cases[] = {
      {packet(ipc::kPralInstaller, 0, false, 1), nullptr},
      {packet(ipc::kPralZarureVur, 0, false, 1), "Target client not matched."},
      {packet(ipc::kPralInstaller, std::nullopt, false, 1), "Target pid not matched."},
      {packet(ipc::kPralInstaller, 77, false, 1), "Target pid not matched."},
      {packet(ipc::kPralInstaller, me, false, 1), nullptr},
      {packet(ipc::kPralInstaller, 0, false, me), "Skip self ipc message."},
      {packet(ipc::kPralInstaller, 0, std::nullopt, me), "Skip self ipc message."},
      {packet(ipc::kPralInstaller, 0, true, me), nullptr},
      {packet(ipc::kPralInstaller, 0, false, std::nullopt), nullptr},
  };
  for (const auto& c : cases) {
    auto r = ipc::Filtered(c.p, ipc::kPralInstaller, me);
    if (c.reason) EXPECT_EQ(r, std::optional<std::string>(c.reason));
    else EXPECT_EQ(r, std::nullopt);
  }
}

TEST(InitMutexNameTest, Names) {
  EXPECT_EQ(ipc::GetInitMutexName(ipc::kPralInstaller, true), "Global\\cobblet_ipc_inited_PralInstaller");
  EXPECT_EQ(ipc::GetInitMutexName(ipc::kPralAppstore, false), "cobblet_ipc_inited_PralAppstore");
  EXPECT_EQ(ipc::GetInitMutexName(ipc::kUnnamed10015, true), "Global\\cobblet_ipc_inited_UNKNOWN");
  EXPECT_TRUE(ipc::IsClientAlive(ipc::kPralZarureVur, true));  // not single-instance
}

}  // namespace
