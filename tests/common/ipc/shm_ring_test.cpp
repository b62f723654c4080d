// The ring under churn: slow and dying writers, receivers that lose their slot or join in the
// middle of a message, and a stress of forced writes where every delivered payload is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "src/common/ipc/shm_channel.h"
#include "src/common/ipc/shm_storage.h"
#include "tests/common/ipc/peer_util.h"
#include "tests/peers/ipc_peer/pattern.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

using ipc::shm_channel;
using ipc_test::StartPeer;
using ipc_test::WaitLines;
using test_support::ReadLines;
using test_support::Patience;
using test_support::WaitFor;
using namespace std::chrono_literals;

class RingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ipc::release_process_objects();
    EXPECT_TRUE(WaitFor([] { return platform::shm::ListMachineObjects().empty(); }, 5s))
        << "left in /dev/shm: " << platform::shm::ListMachineObjects().size();
  }

  std::string File(const std::string& name) { return (dir_.path() / name).string(); }

  // Receives up to n messages within the time-out; each checked against the pattern.
  static std::vector<std::size_t> Receive(shm_channel& ch, std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::size_t> sizes;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (sizes.size() < n && std::chrono::steady_clock::now() < end) {
      ipc::recv_buffer b = ch.recv(100);
      if (b.empty()) continue;
      EXPECT_TRUE(ipc_peer::CheckPattern(b.data(), b.size())) << "size " << b.size();
      sizes.push_back(b.size());
    }
    return sizes;
  }

  static bool Send(shm_channel& ch, std::size_t size) {
    auto bytes = ipc_peer::MakePattern(size);
    return ch.send(0, bytes.data(), bytes.size());
  }

  test_support::ScopedMachine machine_;
  test_support::TempDir dir_;
};

// user + system clock ticks a process has used.
long CpuTicks(std::uint32_t pid) {
  const std::string text = test_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A writer stops between claiming an element and committing it while another writer fills
// the ring behind it. Alive, it is waited for: its element is neither claimed again nor
// skipped, and its message arrives first. Dead, its element is skipped with a line and taken
// over. The other writer's messages all arrive either way.
TEST_F(RingTest, UnfinishedElementOfASlowOrDeadWriter) {
  struct Case {
    const char* name;
    bool dies;
  } cases[] = {{"slow", false}, {"dead", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string channel = std::string("unfinished-") + c.name;
    shm_channel rx(channel, true);
    ASSERT_TRUE(rx.connect(true));
    testing::internal::CaptureStderr();
    auto first = c.dies ? StartPeer({"die-at", "ring_claimed", "chan-send", channel, "global", "40", "1"})
                        : StartPeer({"stall-at", "ring_claimed", "1200", File(channel + ".stalled"), "chan-send",
                                     channel, "global", "40", "1"});
    if (c.dies) {
      first.Wait(Patience(10s));
    } else {
      ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(File(channel + ".stalled")); }, Patience(10s)));
    }
    // More than a whole ring behind the unfinished element; this writer waits for space.
    auto second = StartPeer({"sent-log", File(channel + ".sent"), "chan-send", channel, "global", "10", "300", "0",
                             "5000"});
    std::vector<std::size_t> got = Receive(rx, c.dies ? 300 : 301, Patience(20s));
    EXPECT_EQ(second.Wait(Patience(20s)), 0u);
    if (!c.dies) {
      EXPECT_EQ(first.Wait(Patience(20s)), 0u);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(got.begin(), got.end(), 10u), 300);
    if (c.dies) {
      EXPECT_EQ(std::count(got.begin(), got.end(), 40u), 0);
      EXPECT_NE(err.find("died"), std::string::npos) << err;
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), 40u);
      EXPECT_EQ(err.find("skipped"), std::string::npos) << err;
    }
    auto sent = ReadLines(File(channel + ".sent"));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "10 sent"), 300);
  }
}

// A receiver process dropped by forced writes while it stalls keeps its slot reserved: with
// every other slot taken, a newcomer cannot take it, and the stalled receiver comes back to
// it and hears later messages.
TEST_F(RingTest, DroppedReceiverComesBackToItsSlot) {
  auto peer = StartPeer({"chan-recv", "back", "global", File("back"), "2", "30000", "1500"});
  ASSERT_EQ(WaitLines(File("back"), 1).size(), 1u);
  shm_channel tx("back", true);
  ASSERT_TRUE(tx.connect(false));
  ASSERT_TRUE(Send(tx, 5));
  ASSERT_EQ(WaitLines(File("back"), 2).size(), 2u);  // now it stalls
  testing::internal::CaptureStdout();
  for (int i = 0; i < 300; ++i) Send(tx, 7);  // forced writes drop it
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tx.ring()->receivers, 0u);
  std::vector<std::unique_ptr<shm_channel>> others;
  for (int i = 0; i < 31; ++i) {
    others.push_back(std::make_unique<shm_channel>("back", true));
    ASSERT_TRUE(others.back()->connect(true)) << i;
  }
  shm_channel newcomer("back", true);
  EXPECT_FALSE(newcomer.connect(true)) << "took the slot of a receiver that is still alive";
  EXPECT_TRUE(WaitFor([&] {
    Send(tx, 9);
    return ReadLines(File("back")).size() >= 3;
  }, Patience(10s)));
  EXPECT_EQ(peer.Wait(Patience(10s)), 0u);
  auto lines = ReadLines(File("back"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "9 ok");
}

// A receiver process whose slot was taken from it while every slot is in use waits out its
// receive time instead of spinning or sharing the slot, and takes a slot once one is free.
TEST_F(RingTest, ReceiverWithoutASlotWaitsInsteadOfSpinning) {
  auto peer = StartPeer({"chan-recv", "spin", "global", File("spin"), "1", "30000"});
  ASSERT_EQ(WaitLines(File("spin"), 1).size(), 1u);
  shm::handle ring_handle("__QU_CONN__64__8__spin", ipc::kRingBytes, true);
  shm::handle owners_handle("__RO_CONN__spin", 32 * sizeof(std::uint32_t), true);
  ASSERT_TRUE(ring_handle.valid() && owners_handle.valid());
  auto* ring = static_cast<ipc::ring_layout*>(ring_handle.get());
  auto* owners = static_cast<std::uint32_t*>(owners_handle.get());
  const std::uint32_t bit = std::atomic_ref<std::uint32_t>(ring->receivers).load();
  ASSERT_EQ(std::popcount(bit), 1);
  ASSERT_EQ(owners[std::countr_zero(bit)], peer.pid());
  std::vector<std::unique_ptr<shm_channel>> all;
  for (int i = 0; i < 31; ++i) {
    all.push_back(std::make_unique<shm_channel>("spin", true));
    ASSERT_TRUE(all.back()->connect(true)) << i;
  }
  // Its slot is taken from it, by this process, with every other slot in use.
  std::atomic_ref<std::uint32_t>(owners[std::countr_zero(bit)]).store(platform::shm::CurrentProcessId());
  shm_channel tx("spin", true);
  ASSERT_TRUE(tx.connect(false));
  ASSERT_TRUE(Send(tx, 3));  // not for it: it has no slot
  std::this_thread::sleep_for(300ms);
  const long before = CpuTicks(peer.pid());
  std::this_thread::sleep_for(1s);
  const long used = CpuTicks(peer.pid()) - before;
  EXPECT_LT(used, 30) << "clock ticks in one second (a spinning process uses about 100)";
  EXPECT_EQ(ReadLines(File("spin")).size(), 1u);

  all.pop_back();
  EXPECT_TRUE(WaitFor([&] {
    Send(tx, 10);
    return ReadLines(File("spin")).size() >= 2;
  }, Patience(10s)));
  EXPECT_EQ(peer.Wait(Patience(10s)), 0u);
  auto lines = ReadLines(File("spin"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "10 ok");
}

std::atomic<shm_channel*> g_join_late{nullptr};
std::atomic<int> g_claims{0};

// A receiver that connects between the pieces of a message never gets the rest of it as a
// message of its own.
TEST_F(RingTest, ReceiverJoiningMidMessageNeverGetsItsTail) {
  shm_channel early("tail", true), late("tail", true), tx("tail", true);
  ASSERT_TRUE(early.connect(true));
  ASSERT_TRUE(tx.connect(false));
  std::vector<std::int32_t> held;  // no chunk free: 200 bytes travel as four pieces
  for (;;) {
    auto [id, address] = ipc::acquire_storage(200, 0x80000000u);
    if (!address) break;
    held.push_back(id);
  }
  g_join_late = &late;
  g_claims = 0;
  ipc::set_fault_hook([](ipc::fault_point point) {
    if (point == ipc::fault_point::ring_claimed && ++g_claims == 2) g_join_late.load()->connect(true);
  });
  ASSERT_TRUE(Send(tx, 200));
  ipc::set_fault_hook(nullptr);
  ASSERT_NE(late.receiver_bit(), 0u);
  ASSERT_TRUE(Send(tx, 30));
  EXPECT_EQ(Receive(early, 2, 5s), (std::vector<std::size_t>{200, 30}));
  EXPECT_EQ(Receive(late, 1, 5s), std::vector<std::size_t>{30});
  for (auto id : held) ipc::release_storage(id, 200);
}

// Writers of every kind at once on one channel, most of them never waiting (forced writes
// drop slow receivers, which come back by themselves): one writer stalls between claim and
// commit, one dies there, one receiver stalls. Whatever any receiver is handed is a whole
// message with its own pattern.
TEST_F(RingTest, StressEveryDeliveredPayloadIsIntact) {
  testing::internal::CaptureStdout();  // forced writes are noisy; peers inherit the capture
  testing::internal::CaptureStderr();
  shm_channel rx("stress", true);
  ASSERT_TRUE(rx.connect(true));
  std::vector<platform::process::Process> receivers;
  receivers.push_back(StartPeer({"chan-recv", "stress", "global", File("r0"), "1000000", "3500"}));
  receivers.push_back(StartPeer({"chan-recv", "stress", "global", File("r1"), "1000000", "3500", "300"}));
  for (const char* f : {"r0", "r1"}) ASSERT_GE(WaitLines(File(f), 1).size(), 1u);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, good{0};
  std::thread reader([&] {
    while (!done.load()) {
      ipc::recv_buffer b = rx.recv(50);
      if (b.empty()) continue;
      (ipc_peer::CheckPattern(b.data(), b.size()) ? good : bad)++;
    }
  });
  std::vector<platform::process::Process> senders;
  for (const char* interval : {"0", "1", "1"}) {
    senders.push_back(StartPeer({"chan-send", "stress", "global", "1,63,64,65,130,1017,5000", "200", interval, "0"}));
  }
  senders.push_back(StartPeer({"stall-at", "ring_claimed", "300", File("stalled"), "50", "chan-send", "stress",
                               "global", "40,2000", "100", "0", "0"}));
  senders.push_back(StartPeer({"die-at", "ring_claimed", "30", "chan-send", "stress", "global", "70,3000", "100",
                               "0", "0"}));
  for (auto& s : senders) s.Wait(Patience(30s));
  std::this_thread::sleep_for(300ms);
  done = true;
  reader.join();
  for (auto& r : receivers) EXPECT_EQ(r.Wait(Patience(30s)), 0u);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(good.load(), 100);
  for (const char* f : {"r0", "r1"}) {
    auto lines = ReadLines(File(f));
    ASSERT_FALSE(lines.empty()) << f;
    EXPECT_GT(lines.size(), 1u) << f;
    EXPECT_EQ(lines[0], "connected");
    int peer_bad = 0;
    for (std::size_t k = 1; k < lines.size(); ++k) peer_bad += lines[k].ends_with(" ok") ? 0 : 1;
    EXPECT_EQ(peer_bad, 0) << f << " of " << lines.size() - 1;
  }
}

}  // namespace
