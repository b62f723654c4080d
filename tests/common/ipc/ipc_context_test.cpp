// Messaging across processes: this test process joins as role 20001; ipc_peer processes play
// the other roles.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/shm/shared_memory.h"
#include "platform/sync/named_mutex.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/ipc/ipc_query.h"
#include "src/common/ipc/shm_channel.h"
#include "src/common/ipc/shm_ring.h"
#include "tests/common/ipc/peer_util.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

using nlohmann::json;
using ipc_test::StartPeer;
using ipc_test::WaitLines;
using test_support::ReadLines;
using test_support::Patience;
using test_support::WaitFor;
using namespace std::chrono_literals;

// The environment joins with this role once for the whole test binary, so a handler registered in
// one test stays registered for the tests after it; that is why each test uses a message id of its
// own.
constexpr ipc::ClientType kSelf = ipc::kPralZarureVur;

// Received packets of one message id, in this process.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ipc::IpcPacketPtr> packets;
  std::vector<std::thread::id> threads;

  // The returned handler captures this Inbox, so the Inbox must outlive any packet that can still
  // reach the id. It stores the packet and the id of the thread that ran it under the mutex, wakes
  // every WaitCount, and returns true for every packet.
  ipc::MsgHandlerFn Handler() {
    return [this](ipc::IpcPacketPtr p) {
      std::lock_guard<std::mutex> lock(mutex);
      packets.push_back(p);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
      return true;
    };
  }
  // The predicate is checked before the first wait and after each wake, so packets that arrived
  // before the call still count. Returns false if fewer than n packets have arrived when the
  // time-out passes.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = Patience(10s)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return packets.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
};

// The steps run in a fixed order: the scoped machine comes first, then the logger, then the
// multi-instance setup, and only then does messaging join as kSelf. TearDown undoes them in
// reverse.
class MessagingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    machine_ = std::make_unique<test_support::ScopedMachine>();
    AppLogger::GetInstance().Start("ipc_context_test");
    MultiInst::GetInstance().Init(L"Playnook");
    ipc::IpcContext::Instance().Init(kSelf);
  }
  void TearDown() override {
    auto start = std::chrono::steady_clock::now();
    ipc::IpcContext::Instance().Uninit(true);
    // Leaving messaging must finish within 2.5 s, even with handlers and queries left over from
    // the tests.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    // Once messaging has been left, a send is refused even when it targets this process with
    // handle-self set.
    EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(kSelf, 1, nullptr, true)));  // stopping
    // Leaving must take down every shared object this process made; the loop polls because removal
    // can lag.
    EXPECT_TRUE(WaitFor([] { return platform::shm::ListMachineObjects().empty(); }, 5s))
        << ::testing::PrintToString(platform::shm::ListMachineObjects());
    AppLogger::GetInstance().Stop();
    machine_.reset();
  }

 private:
  std::unique_ptr<test_support::ScopedMachine> machine_;
};

// The environment is registered while statics are initialised, before main runs; gtest takes
// ownership of the pointer.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MessagingEnvironment);

class MessagingTest : public ::testing::Test {
 protected:
  // Builds paths inside a temp dir made fresh for each test, so marker and record files never
  // carry over from one test to the next.
  std::string File(const std::string& name) { return (dir_.path() / name).string(); }
  test_support::TempDir dir_;
};

// Returns nullopt when the key or the value is missing. nlohmann's parse throws on text that is
// not JSON, so a malformed value fails the test instead of returning nullopt.
std::optional<json> StoredStats(const wchar_t* name) {
  namespace reg = platform::registry;
  reg::Key key;
  if (reg::OpenKey(reg::Root::kCurrentUser, L"SOFTWARE\\Morvane\\Playnook", reg::kKeyRead, &key) !=
      reg::Status::kSuccess) {
    return std::nullopt;
  }
  std::wstring text;
  if (key.ReadString(name, &text) != reg::Status::kSuccess) return std::nullopt;
  return json::parse(platform::text::WideToUtf8(text));
}

TEST_F(MessagingTest, PeerMessageReachesItsHandlerOnAThreadOfItsOwn) {
  Inbox inbox;
  ASSERT_TRUE(ipc::IpcContext::Instance().msg_handler().Register(50002, inbox.Handler()));
  // A second handler for an id that already has one is refused.
  EXPECT_FALSE(ipc::IpcContext::Instance().msg_handler().Register(50002, [](ipc::IpcPacketPtr) { return false; }));
  auto peer = StartPeer({"join", "10008", "send", "20001", "50002", R"({"k":"值"})", "auto"});
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(peer.Wait(Patience(10s)), 0u);
  auto p = inbox.packets[0];
  EXPECT_EQ(p->from, ipc::kPralInstaller);
  EXPECT_EQ(p->data, json({{"k", "值"}}));
  EXPECT_EQ(p->from_process_id, peer.pid());
  // The handler ran on a thread other than the test's own, so dispatch does not happen on the
  // caller's thread.
  EXPECT_NE(inbox.threads[0], std::this_thread::get_id());
}

TEST_F(MessagingTest, HandlersOfOneIdOverlap) {
  std::atomic<int> running{0}, most{0};
  std::atomic<int> done{0};
  // The peer sends two packets to this id. Each handler sleeps 300 ms, so the peak of running can
  // only reach 2 if both handlers ran at the same time.
  ipc::IpcContext::Instance().msg_handler().Register(50010, [&](ipc::IpcPacketPtr) {
    int now = ++running;
    int seen = most.load();
    // On failure compare_exchange_weak reloads seen, so the loop ends once most is at least now.
    // For example, with now 2 and seen 1 it stores 2; a racing thread that already stored 2 ends
    // the loop at once.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(300ms);
    --running;
    ++done;
    return true;
  });
  auto peer = StartPeer({"join", "10008", "send", "20001", "50010", "{}", "global", "2"});
  EXPECT_EQ(peer.Wait(Patience(10s)), 0u);
  ASSERT_TRUE(WaitFor([&] { return done.load() == 2; }, Patience(10s)));
  EXPECT_EQ(most.load(), 2);
}

TEST_F(MessagingTest, OwnPacketsOnlyWithHandleSelf) {
  Inbox inbox;
  ipc::IpcContext::Instance().msg_handler().Register(50011, inbox.Handler());
  // The last argument is handle-self: a packet sent to kSelf without it must not come back to this
  // process.
  EXPECT_TRUE(ipc::SendPacket(ipc::MakePacket(kSelf, 50011, json{{"self", false}}, false)));
  EXPECT_TRUE(ipc::SendPacket(ipc::MakePacket(kSelf, 50011, json{{"self", true}}, true)));
  ASSERT_TRUE(inbox.WaitCount(1));
  // Gives a wrongly delivered first packet time to arrive before the count is checked.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(inbox.Count(), 1u);
  EXPECT_EQ(inbox.packets[0]->data["self"], true);
}

TEST_F(MessagingTest, TargetsThatCannotBeSentTo) {
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(ipc::kUnnamed10015, 1, nullptr, false)));  // no name
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(ipc::kPralLauncher, 1, nullptr, false)));   // nobody receives
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(ipc::kPralAppstore, 1, nullptr, false)));   // store absent
}

TEST_F(MessagingTest, StorePresenceDecidesDelivery) {
  auto store = StartPeer({"record", File("store"), "10011", "join", "40001", "wait-file", File("stop")});
  // The store's presence is looked up in Global, because the peer is root.
  ASSERT_TRUE(WaitFor([] { return ipc::IsClientAlive(ipc::kPralAppstore, true); }, Patience(10s)));
  EXPECT_FALSE(ipc::IsClientAlive(ipc::kPralAppstore, false));  // a root peer announces itself in Global
  // The store's receiver may start just before its presence appears.
  ASSERT_TRUE(WaitFor([] { return ipc::SendPacket(ipc::MakePacket(ipc::kPralAppstore, 10011, {{"show", 1}}, false)); },
                      Patience(10s)));
  auto lines = WaitLines(File("store"), 1);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["data"], json({{"show", 1}}));
  // After a kill the presence disappears with the process, and a send fails again.
  ASSERT_TRUE(store.Terminate(9));
  store.Wait(Patience(10s));
  EXPECT_FALSE(ipc::IsClientAlive(ipc::kPralAppstore, true));
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(ipc::kPralAppstore, 10011, {{"show", 2}}, false)));
}

// A store started while an older one still runs shares its presence; once the older one is
// killed, the newer one is still present and still reached.
TEST_F(MessagingTest, PresenceOutlivesTheOlderInstance) {
  auto older = StartPeer({"join", "40001", "wait-file", File("never")});
  ASSERT_TRUE(WaitFor([] { return ipc::IsClientAlive(ipc::kPralAppstore, true); }, Patience(10s)));
  auto newer = StartPeer({"record", File("newer"), "10011", "join", "40001", "touch", File("joined"), "wait-file",
                          File("stop")});
  // Receiving and present.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(File("joined")); }, Patience(10s)));
  // The older instance is killed only after the newer one has joined and touched its marker, so at
  // that moment both instances hold the presence.
  ASSERT_TRUE(older.Terminate(9));
  older.Wait(Patience(10s));
  EXPECT_TRUE(ipc::IsClientAlive(ipc::kPralAppstore, true));
  EXPECT_TRUE(ipc::SendPacket(ipc::MakePacket(ipc::kPralAppstore, 10011, {{"show", 2}}, false)));
  auto lines = WaitLines(File("newer"), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines.back())["data"], json({{"show", 2}}));
  std::ofstream(File("stop")) << "";
  EXPECT_EQ(newer.Wait(Patience(10s)), 0u);
  EXPECT_FALSE(ipc::IsClientAlive(ipc::kPralAppstore, true));
}

// Leaving messaging waits for a handler that still runs, so it finishes before the process
// exits and takes with it what the handler uses.
TEST_F(MessagingTest, LeavingWaitsForRunningHandlers) {
  // The peer runs its arguments as steps. It records 50002 with an 800 ms handler that marks when
  // it starts, joins, and waits for the go file before it leaves. The test writes go only once the
  // handler has started, so leaving overlaps a running handler.
  auto peer = StartPeer({"record", File("late"), "50002", "slow-handler", "800", "started-mark", File("started"),
                         "join", "10008", "touch", File("joined"), "wait-file", File("go"), "uninit", "touch",
                         File("left")});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(File("joined")); }, Patience(10s)));
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(ipc::kPralInstaller, 50002, {{"n", 1}}, false), true));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(File("started")); }, Patience(10s)));
  std::ofstream(File("go")) << "";
  EXPECT_EQ(peer.Wait(Patience(10s)), 0u);
  EXPECT_TRUE(std::filesystem::exists(File("left")));
  auto lines = ReadLines(File("late"));
  // One line in the record file means the handler ran to its end before the peer exited.
  ASSERT_EQ(lines.size(), 1u) << "the handler was cut off by the exit";
  EXPECT_EQ(json::parse(lines[0])["data"], json({{"n", 1}}));
}

// Without the store's Global presence a packet to it goes to the Local channel when the Local
// presence exists (the store of a non-elevated session).
TEST_F(MessagingTest, StoreInTheLocalNamespace) {
  // Creating the Local init mutex by hand makes the store look alive only in Local; no store
  // process runs.
  auto presence = platform::sync::NamedMutex::Create(ipc::GetInitMutexName(ipc::kPralAppstore, false));
  ASSERT_EQ(presence.status, platform::sync::NamedMutex::Status::kCreated);
  EXPECT_FALSE(ipc::IsClientAlive(ipc::kPralAppstore, true));
  EXPECT_TRUE(ipc::IsClientAlive(ipc::kPralAppstore, false));
  // Maps the store's Local channel and connects as its receiver, standing in for the store's own
  // receiver.
  ipc::shm_channel local("PralAppstore", false);
  ASSERT_TRUE(local.connect(true));
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(ipc::kPralAppstore, 10003, {{"url", "Playnook://app"}}, false)));
  ipc::recv_buffer b = local.recv(2000);
  ASSERT_FALSE(b.empty());
  ipc::IpcPacket p;
  // Decodes the raw buffer the same way a receiver would: wire text, then JSON, then the packet.
  ipc::PacketFromJson(json::parse(ipc::WireText(b.data(), b.size())), p);
  EXPECT_EQ(p.msg_id, 10003);
  EXPECT_EQ(p.data["url"], "Playnook://app");
  // Asking for Global by passing true as the second argument fails, because only the Local
  // presence exists.
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(ipc::kPralAppstore, 10003, nullptr, false), true));  // Global asked
}

TEST_F(MessagingTest, ExceptionInAHandlerIsCaughtAndLogged) {
  ipc::IpcContext::Instance().msg_handler().Register(50013, [](ipc::IpcPacketPtr) -> bool {
    throw std::runtime_error("handler blew up");
  });
  Inbox after;
  ipc::IpcContext::Instance().msg_handler().Register(50014, after.Handler());
  // Both are sent to self; the second packet arriving shows that dispatch survives a throwing
  // handler.
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(kSelf, 50013, nullptr, true)));
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(kSelf, 50014, nullptr, true)));
  ASSERT_TRUE(after.WaitCount(1));
  auto log = platform::machine::ToNativePath(AppLogger::GetInstance().LogFilePath());
  // The log is written asynchronously, so its file is polled until the handler's message appears.
  bool logged = WaitFor(
      [&] { return test_support::ReadFile(log).find("handler failed: handler blew up") != std::string::npos; },
      Patience(5s));
  EXPECT_TRUE(logged) << log;
}

TEST_F(MessagingTest, PeerSurvivesItsThrowingHandler) {
  auto peer = StartPeer({"throw-on", "50003", "record", File("rec"), "50004", "join", "10008", "wait-file",
                         File("stop")});
  // The first send is retried until the peer's channel takes it. Its handler throws in the peer,
  // and the record of 50004 shows the peer kept serving afterwards.
  ASSERT_TRUE(WaitFor([&] { return ipc::SendPacket(ipc::MakePacket(ipc::kPralInstaller, 50003, nullptr, false)); },
                      Patience(10s)));
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(ipc::kPralInstaller, 50004, {{"after", 1}}, false)));
  EXPECT_EQ(WaitLines(File("rec"), 1).size(), 1u);
  std::ofstream(File("stop")) << "";
  EXPECT_EQ(peer.Wait(Patience(10s)), 0u);
}

// Reads the VmRSS line of /proc/<pid>/status. substr(6) leaves the spaces and the unit, and stoull
// skips leading whitespace and stops at the first non-digit, so "VmRSS:   1234 kB" gives 1234.
// Returns 0 when the file or the line is missing.
std::size_t ResidentKiB(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A thousand forged first pieces in the installer's channel, each announcing a whole megabyte:
// the receiving process's memory follows what came, and a later 50002 is still handled.
TEST_F(MessagingTest, FloodOfFirstPiecesLeavesTheInstallerServing) {
  auto peer = StartPeer({"record", File("rec"), "50002", "join", "10008", "touch", File("joined"), "wait-file",
                         File("stop")});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(File("joined")); }, Patience(10s)));
  const std::size_t before = ResidentKiB(peer.pid());
  // Opens the installer's channel under the same name, in the namespace this process uses, and
  // writes raw pieces into its ring directly instead of through SendPacket.
  ipc::shm_channel forger(ipc::GetClientName(ipc::kPralInstaller), ipc::ProcessElevated());
  // Waits until the peer is registered as a receiver; pieces pushed before that would not be read
  // by it.
  ASSERT_TRUE(WaitFor([&] { return forger.ring() && forger.ring()->receivers != 0; }, Patience(10s)));
  ipc::shm_ring ring(forger.ring());
  char zeros[ipc::kPieceBytes] = {};
  for (std::uint32_t id = 0; id < 1000; ++id) {
    ipc::piece p;
    p.conn_id = 0xFFFFFFF0u;
    p.msg_id = 0x40000000u + id;
    // Each piece claims that the rest of a message of the largest size follows, although none ever
    // does.
    p.remain = static_cast<std::int32_t>(ipc::kMaxMessageBytes - ipc::kPieceBytes);
    p.data = zeros;
    p.length = sizeof(zeros);
    p.first = true;
    ipc::overwritten_message old;
    // The receiver takes them as they come; a full ring waits for it.
    ASSERT_TRUE(WaitFor([&] { return ring.push(p, &old); }, Patience(10s))) << id;
  }
  ASSERT_TRUE(WaitFor([&] { return ipc::SendPacket(ipc::MakePacket(ipc::kPralInstaller, 50002, {{"after", 1}}, false),
                                                   ipc::ProcessElevated()); },
                      Patience(10s)));
  EXPECT_EQ(WaitLines(File("rec"), 1).size(), 1u);
  const std::size_t after = ResidentKiB(peer.pid());
  // If each of the 1000 pieces reserved its announced size up front, memory would grow by about a
  // thousand times the largest message. The bound allows only 64 MiB (64 × 1024 KiB) of growth.
  EXPECT_LT(after, before + 64 * 1024) << before << " KiB before the flood";
  std::ofstream(File("stop")) << "";
  EXPECT_EQ(peer.Wait(Patience(10s)), 0u);
}

TEST_F(MessagingTest, QueryToAPeer) {
  auto peer = StartPeer({"answer", "50001", R"({"stopped":true})", "answer", "7", "null", "join", "10011",
                         "wait-file", File("stop")});
  // Retrying this send until it succeeds confirms that the peer is receiving before any query is
  // timed.
  ASSERT_TRUE(WaitFor([] { return ipc::SendPacket(ipc::MakePacket(ipc::kPralInstallerDownloader, 1, nullptr, false)); },
                      Patience(10s)));
  auto r = ipc::IpcQuerier::QuerySync(ipc::kPralInstallerDownloader, 50001, {{"channel_id", "c1"}}, 5000, true);
  EXPECT_EQ(r.code, ipc::kQueryReplied);
  EXPECT_EQ(r.answer, json({{"stopped", true}}));
  auto n = ipc::IpcQuerier::QuerySync(ipc::kPralInstallerDownloader, 7, nullptr, 5000, true);
  EXPECT_EQ(n.code, ipc::kQueryReplied);
  EXPECT_TRUE(n.answer.is_null());
  auto future = ipc::IpcQuerier::Query<json, json>(ipc::kPralInstallerDownloader, ipc::kQueryStopDownload,
                                                     json{{"channel_id", "c2"}}, 5000, true);
  EXPECT_EQ(future.get(), std::optional<json>(json{{"stopped", true}}));
  // No handler for the id: the asker waits for its time-out.
  auto start = std::chrono::steady_clock::now();
  // The peer has no answer registered for 8, so the query can only end by its 1500 ms time-out.
  // The upper bound leaves room for that time-out being late.
  auto t = ipc::IpcQuerier::QuerySync(ipc::kPralInstallerDownloader, 8, nullptr, 1500, true);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(t.code, ipc::kQueryTimedOut);
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 2800ms);
  // An asker that stops waiting drops the future at once; the query ends on its own.
  start = std::chrono::steady_clock::now();
  {
    auto dropped = ipc::IpcQuerier::Query<json, json>(ipc::kPralInstallerDownloader, static_cast<ipc::QueryId>(8),
                                                      nullptr, 5000, true);
    EXPECT_EQ(dropped.wait_for(100ms), std::future_status::timeout);
  }
  // Dropping the future at the end of the scope must not block for the query's 5000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  std::ofstream(File("stop")) << "";
  EXPECT_EQ(peer.Wait(Patience(10s)), 0u);
}

TEST_F(MessagingTest, QueriesThatAreNotSent) {
  // Each of these targets fails before anything is sent, so the code reports not-sent rather than
  // a time-out.
  EXPECT_EQ(ipc::IpcQuerier::QuerySync(ipc::kUnnamed10015, 70001, nullptr, 2000).code, ipc::kQueryNotSent);
  EXPECT_EQ(ipc::IpcQuerier::QuerySync(ipc::kPralLauncher, 1, nullptr, 2000).code, ipc::kQueryNotSent);
  EXPECT_EQ(ipc::IpcQuerier::QuerySync(ipc::kPralAppstore, 1, nullptr, 1000).code, ipc::kQueryNotSent);
  auto future = ipc::IpcQuerier::Query<json, json>(ipc::kUnnamed10015, ipc::kQuery70001, nullptr, 2000);
  EXPECT_EQ(future.get(), std::nullopt);
}

TEST_F(MessagingTest, PeerQueriesThisProcess) {
  ipc::IpcContext::Instance().query_responser().Register(60, [](const json& request) {
    return json{{"echo", request}};
  });
  // The peer queries this process, then leaves messaging and queries again. The second query must
  // report stopping rather than wait out its 1000 ms.
  auto peer = StartPeer({"join", "10008", "query", "20001", "60", R"({"x":1})", "3000", "auto", File("q"),
                         "uninit", "query", "20001", "60", "{}", "1000", "auto", File("q")});
  EXPECT_EQ(peer.Wait(Patience(15s)), 0u);
  auto lines = ReadLines(File("q"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["code"], 0);
  EXPECT_EQ(json::parse(lines[0])["answer"], json({{"echo", {{"x", 1}}}}));
  EXPECT_EQ(json::parse(lines[1])["code"], ipc::kQueryStopping);
}

TEST_F(MessagingTest, GarbageAnswersDoNotHoldAQueryPastItsDeadline) {
  // The responder answers queries with garbage; the query must still end at its own deadline.
  auto peer = StartPeer({"garbage-responder", "10009", "global", "4"});
  // Packets that are not queries are ignored by the responder: they only show it listens.
  ASSERT_TRUE(
      WaitFor([] { return ipc::SendPacket(ipc::MakePacket(ipc::kPralLauncher, 1, nullptr, false)); }, Patience(10s)));
  auto start = std::chrono::steady_clock::now();
  auto r = ipc::IpcQuerier::QuerySync(ipc::kPralLauncher, 1, nullptr, 1500, true);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, ipc::kQueryTimedOut);
  EXPECT_LT(elapsed, 2800ms);
  EXPECT_EQ(peer.Wait(Patience(15s)), 0u);
}

TEST_F(MessagingTest, ConcurrentQueriesStayApart) {
  auto peer = StartPeer({"answer", "1", R"({"q":1})", "answer", "2", R"({"q":2})", "join", "10011", "wait-file",
                         File("stop")});
  ASSERT_TRUE(WaitFor([] { return ipc::SendPacket(ipc::MakePacket(ipc::kPralInstallerDownloader, 9, nullptr, false)); },
                      Patience(10s)));
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    // Even-numbered threads ask 1 and odd-numbered threads ask 2. A reply delivered to the wrong
    // asker carries the other q, so it is not counted.
    threads.emplace_back([&, i] {
      int q = 1 + i % 2;
      auto r = ipc::IpcQuerier::QuerySync(ipc::kPralInstallerDownloader, q, nullptr, 5000, true);
      if (r.code == 0 && r.answer == json({{"q", q}})) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
  std::ofstream(File("stop")) << "";
  EXPECT_EQ(peer.Wait(Patience(10s)), 0u);
}

TEST_F(MessagingTest, ManySendingThreads) {
  Inbox inbox;
  ipc::IpcContext::Instance().msg_handler().Register(50020, inbox.Handler());
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  // 4 threads × 20 sends gives the 80 expected below; every send has to succeed.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        sent += ipc::SendPacket(ipc::MakePacket(kSelf, 50020, {{"i", i}}, true));
        std::this_thread::sleep_for(5ms);  // senders never wait: a flood would drop the receiver
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 80);
  EXPECT_TRUE(inbox.WaitCount(80));
}

TEST_F(MessagingTest, StatisticsAreMergedIntoTheUsersHive) {
  {
    namespace reg = platform::registry;
    // Both values are deleted first, so the next peer's writes start from nothing.
    reg::Key key;
    ASSERT_EQ(reg::CreateKey(reg::Root::kCurrentUser, L"SOFTWARE\\Morvane\\Playnook", reg::kKeyAllAccess, &key),
              reg::Status::kSuccess);
    key.DeleteValue(L"ipc_send_analysis");
    key.DeleteValue(L"ipc_recv_analysis");
  }
  // A process that leaves without any message still rewrites both values.
  EXPECT_EQ(StartPeer({"uninit"}).Wait(Patience(10s)), 0u);
  EXPECT_EQ(StoredStats(L"ipc_send_analysis"), std::optional<json>(json::array()));
  EXPECT_EQ(StoredStats(L"ipc_recv_analysis"), std::optional<json>(json::array()));
  // Each run sends 3 packets. The stored counts reach 3 after run 1 and 6 after run 2, so each
  // peer adds to the stored totals instead of replacing them.
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(StartPeer({"join", "10008", "send", "20001", "50012", "{}", "global", "3"}).Wait(Patience(10s)), 0u);
    auto stored = StoredStats(L"ipc_send_analysis");
    ASSERT_TRUE(stored.has_value());
    json expected = json::array({json::array({{{"from", 10008}, {"msg_id", 50012}, {"to", 20001}},
                                              {{"success", 3 * run}, {"total", 3 * run}}})});
    EXPECT_EQ(*stored, expected) << stored->dump();
  }
}

}  // namespace
