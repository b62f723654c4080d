#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <set>
#include <thread>

#include "platform/shm/shared_memory.h"
#include "src/common/ipc/shm_channel.h"
#include "src/common/ipc/shm_storage.h"
#include "src/common/ipc/shm_waiter.h"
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

class ChannelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ipc::release_process_objects();
    EXPECT_TRUE(test_support::WaitFor([] { return platform::shm::ListMachineObjects().empty(); },
                                  std::chrono::seconds(5)))
        << "left in /dev/shm: " << platform::shm::ListMachineObjects().size();
  }

  std::string File(const std::string& name) { return (dir_.path() / name).string(); }

  // Receives up to n messages within the time-out; each checked against the pattern.
  static std::vector<std::size_t> Receive(shm_channel& ch, std::size_t n, int timeout_ms = 5000) {
    std::vector<std::size_t> sizes;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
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

TEST_F(ChannelTest, WaiterWaitsBroadcastsAndQuits) {
  ipc::waiter a(true), b(true);
  ASSERT_TRUE(a.open("w"));
  ASSERT_TRUE(b.open("w"));
  EXPECT_FALSE(a.broadcast());  // nobody waits: nothing posted
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.wait_while([] { return true; }, 50));  // timed out
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  std::atomic<bool> ready{false};
  std::thread t([&] {
    // Woken by the other object's broadcast once the predicate turned false.
    EXPECT_TRUE(a.wait_while([&] { return !ready.load(); }, 5000));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ready = true;
  EXPECT_TRUE(test_support::WaitFor([&] { return b.broadcast(); }, std::chrono::seconds(5)));
  t.join();
  b.stop_waiting();
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.wait_while([] { return true; }, 5000));  // quitting: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(ChannelTest, ChunkSizeClasses) {
  struct Case {
    std::size_t length, chunk;
  } cases[] = {{65, 1024}, {1016, 1024}, {1017, 2048}, {2040, 2048}, {2041, 3072}, {16384, 17408},
               {ipc::kMaxMessageBytes, ipc::kMaxMessageBytes + 1024}};
  for (const auto& c : cases) EXPECT_EQ(ipc::chunk_size_for(c.length), c.chunk) << c.length;
}

// Every size crosses processes intact, with free chunks and with every chunk of its class taken.
TEST_F(ChannelTest, SizesAcrossProcesses) {
  const std::vector<std::size_t> sizes = {1, 63, 64, 65, 1016, 1017, 16384, ipc::kMaxMessageBytes};
  std::string size_list;
  for (auto s : sizes) size_list += (size_list.empty() ? "" : ",") + std::to_string(s);
  for (bool exhausted : {false, true}) {
    SCOPED_TRACE(exhausted ? "chunks exhausted" : "chunks free");
    shm_channel rx("sizes", true);
    ASSERT_TRUE(rx.connect(true));
    std::vector<std::pair<std::int32_t, std::size_t>> held;
    if (exhausted) {
      for (auto s : sizes) {
        if (s <= ipc::kPieceBytes) continue;
        for (;;) {
          auto [id, address] = ipc::acquire_storage(s, 0x80000000u);
          if (!address) break;
          held.emplace_back(id, s);
        }
      }
      ASSERT_EQ(held.size(), 4u * 32u);  // 65 and 1016 share the 1024 class
    }
    // In pieces, the long ones need more than the whole ring: the sender waits for space.
    auto peer = StartPeer({"chan-send", "sizes", "global", size_list, "1", "0", "5000"});
    EXPECT_EQ(Receive(rx, sizes.size(), 20000), sizes);
    EXPECT_EQ(peer.Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
    for (auto [id, s] : held) ipc::release_storage(id, s);
  }
}

// A stored message whose area vanished with its sender (nobody else had it open) is skipped
// with a line, never handed out as zeros.
TEST_F(ChannelTest, StoredMessageOfAGoneAreaIsSkipped) {
  shm_channel rx("gone", true);
  ASSERT_TRUE(rx.connect(true));
  auto peer = StartPeer({"chan-send", "gone", "global", "1017,5", "1"});
  EXPECT_EQ(peer.Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Receive(rx, 1), std::vector<std::size_t>{5});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("large message"), std::string::npos);
}

TEST_F(ChannelTest, SendRefusesEmptyAndOversizedMessages) {
  shm_channel rx("limits", true), tx("limits", true);
  ASSERT_TRUE(rx.connect(true));
  ASSERT_TRUE(tx.connect(false));
  char byte = 1;
  EXPECT_FALSE(tx.send(0, &byte, 0));
  EXPECT_FALSE(tx.send(0, nullptr, 5));
  std::vector<char> big(ipc::kMaxMessageBytes + 1, 'x');
  EXPECT_FALSE(tx.send(0, big.data(), big.size()));
  EXPECT_TRUE(Send(tx, ipc::kMaxMessageBytes));
  EXPECT_EQ(Receive(rx, 1), std::vector<std::size_t>{ipc::kMaxMessageBytes});
}

// Without a free chunk a 65-byte message is two elements, remain 1 and -63; 64 bytes is one.
TEST_F(ChannelTest, PiecesWhenNoChunkIsFree) {
  shm_channel rx("pieces", true), tx("pieces", true);
  ASSERT_TRUE(rx.connect(true));
  std::vector<std::int32_t> ids;
  for (;;) {
    auto [id, address] = ipc::acquire_storage(65, 1);
    if (!address) break;
    ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 32u);
  std::set<std::int32_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 32u);  // never the same chunk twice
  ipc::ring_layout* ring = rx.ring();
  std::uint32_t w = ring->write_index;
  ASSERT_TRUE(Send(tx, 64));
  EXPECT_EQ(ring->write_index, w + 1);
  EXPECT_EQ(ring->elements[w % 256].remain, 0);
  ASSERT_TRUE(Send(tx, 65));
  EXPECT_EQ(ring->write_index, w + 3);
  EXPECT_EQ(ring->elements[(w + 1) % 256].remain, 1);
  EXPECT_EQ(ring->elements[(w + 2) % 256].remain, -63);
  EXPECT_EQ(Receive(rx, 2), (std::vector<std::size_t>{64, 65}));
  for (auto id : ids) ipc::release_storage(id, 65);
}

TEST_F(ChannelTest, ChunkIsNeverHandedOutTwice) {
  auto [a, pa] = ipc::acquire_storage(100, 1);
  ASSERT_NE(pa, nullptr);
  ipc::release_storage(a, 100);
  ipc::release_storage(a, 100);  // a second release is refused
  std::set<std::int32_t> ids;
  for (;;) {
    auto [id, address] = ipc::acquire_storage(100, 1);
    if (!address) break;
    EXPECT_TRUE(ids.insert(id).second) << "chunk " << id << " handed out twice";
  }
  EXPECT_EQ(ids.size(), 32u);
  // A forced write over a message every receiver already took leaves its chunk alone.
  ipc::clear_message(*ids.begin(), 100 - 64, 0);
  EXPECT_EQ(ipc::acquire_storage(100, 1).second, nullptr);
  for (auto id : ids) ipc::release_storage(id, 100);
}

TEST_F(ChannelTest, ReceiverLimitLateReceiverAndNoReceiver) {
  shm_channel tx("limit", true);
  ASSERT_TRUE(tx.connect(false));
  EXPECT_FALSE(Send(tx, 10));  // nobody receives
  std::vector<std::unique_ptr<shm_channel>> rx;
  for (int i = 0; i < 32; ++i) {
    rx.push_back(std::make_unique<shm_channel>("limit", true));
    ASSERT_TRUE(rx.back()->connect(true)) << i;
  }
  shm_channel extra("limit", true);
  EXPECT_FALSE(extra.connect(true));
  EXPECT_EQ(extra.receiver_bit(), 0u);
  EXPECT_EQ(rx[0]->ring()->receivers, 0xFFFFFFFFu);
  ASSERT_TRUE(Send(tx, 10));
  rx.pop_back();
  shm_channel late("limit", true);
  ASSERT_TRUE(late.connect(true));
  EXPECT_TRUE(late.recv(50).empty());  // written before it connected
  ASSERT_TRUE(Send(tx, 11));
  EXPECT_EQ(Receive(late, 1), std::vector<std::size_t>{11});
  EXPECT_EQ(Receive(*rx[0], 2), (std::vector<std::size_t>{10, 11}));
  rx.clear();
  late.disconnect();
  EXPECT_FALSE(Send(tx, 12));
}

// Several sender processes and several receivers, one of them in this process: every receiver
// gets every message, intact.
TEST_F(ChannelTest, ManySendersAndReceivers) {
  shm_channel rx("many", true);
  ASSERT_TRUE(rx.connect(true));
  const int kSenders = 3, kRounds = 30;
  std::vector<platform::process::Process> receivers;
  for (int i = 0; i < 2; ++i) {
    receivers.push_back(StartPeer({"chan-recv", "many", "global", File("rx" + std::to_string(i)),
                                   std::to_string(kSenders * kRounds * 3), "30000"}));
  }
  for (int i = 0; i < 2; ++i) ASSERT_EQ(WaitLines(File("rx" + std::to_string(i)), 1).size(), 1u);
  std::vector<platform::process::Process> senders;
  for (int i = 0; i < kSenders; ++i) {
    // Senders that wait for space: a flood from senders that never wait drops slow receivers.
    senders.push_back(
        StartPeer({"chan-send", "many", "global", "10,100,1017", std::to_string(kRounds), "2", "5000"}));
  }
  auto got = Receive(rx, kSenders * kRounds * 3, 20000);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kSenders * kRounds * 3));
  for (auto& s : senders) EXPECT_EQ(s.Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(receivers[i].Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
    auto lines = ReadLines(File("rx" + std::to_string(i)));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSenders * kRounds * 3 + 1));
    for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_NE(lines[k].find(" ok"), std::string::npos) << lines[k];
  }
}

// A receiver process killed while connected: the next sender frees its slot and the stored
// messages it held, so later long messages keep their chunks and the sender's exit does not
// wait for chunks nobody will take.
TEST_F(ChannelTest, DeadReceiverIsReclaimedWithItsMessages) {
  shm_channel rx("dead", true);
  ASSERT_TRUE(rx.connect(true));
  // It reads one message, then stalls: the stored message after it stays unread when it dies.
  auto dead = StartPeer({"chan-recv", "dead", "global", File("dead"), "1000", "60000", "60000"});
  ASSERT_EQ(WaitLines(File("dead"), 1).size(), 1u);
  shm_channel tx("dead", true);
  ASSERT_TRUE(tx.connect(false));
  ASSERT_TRUE(Send(tx, 10));
  ASSERT_EQ(WaitLines(File("dead"), 2).size(), 2u);
  ASSERT_TRUE(Send(tx, 1017));
  dead.Terminate(9);
  dead.Wait(test_support::Patience(std::chrono::seconds(10)));
  EXPECT_EQ(Receive(rx, 2), (std::vector<std::size_t>{10, 1017}));
  ASSERT_EQ(std::popcount(rx.ring()->receivers), 2);

  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto sender = StartPeer({"chan-send", "dead", "global", "1017", "40", "0", "5000"});
  EXPECT_EQ(Receive(rx, 40, 20000), std::vector<std::size_t>(40, 1017));
  EXPECT_EQ(sender.Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "exit waited for chunks";
  EXPECT_NE(testing::internal::GetCapturedStderr().find("receiver slot"), std::string::npos);
  EXPECT_EQ(rx.ring()->receivers, rx.receiver_bit());

  // Every chunk of the class is free again.
  std::vector<std::int32_t> ids;
  for (;;) {
    auto [id, address] = ipc::acquire_storage(1017, 1);
    if (!address) break;
    ids.push_back(id);
  }
  EXPECT_EQ(ids.size(), 32u);
  for (auto id : ids) ipc::release_storage(id, 1017);
}

// A receiver that leaves with stored messages unread frees their chunks.
TEST_F(ChannelTest, LeavingReceiverReleasesWhatItDidNotRead) {
  shm_channel rx("leave", true), quick("leave", true), tx("leave", true);
  ASSERT_TRUE(rx.connect(true));
  ASSERT_TRUE(quick.connect(true));
  ASSERT_TRUE(tx.connect(false));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send(tx, 2000));
  EXPECT_EQ(Receive(quick, 5), std::vector<std::size_t>(5, 2000));
  rx.disconnect();
  std::vector<std::int32_t> ids;
  for (;;) {
    auto [id, address] = ipc::acquire_storage(2000, 1);
    if (!address) break;
    ids.push_back(id);
  }
  EXPECT_EQ(ids.size(), 32u);
  for (auto id : ids) ipc::release_storage(id, 2000);
}

// A receiver that fell a whole ring behind loses its slot; it takes a new one by itself.
TEST_F(ChannelTest, ReceiverThatFellBehindReconnects) {
  shm_channel lagging("lag", true), tx("lag", true);
  ASSERT_TRUE(lagging.connect(true));
  ASSERT_TRUE(tx.connect(false));
  testing::internal::CaptureStdout();
  for (std::uint32_t i = 0; i < ipc::kRingElements; ++i) EXPECT_TRUE(Send(tx, 10));  // the ring is full
  // The next slot also names a receiver that is gone: the forced write's line gives the slot's
  // receiver bits, not only the laggards it disconnects.
  const std::uint32_t bit = lagging.receiver_bit(), gone = std::rotl(bit, 1);
  tx.ring()->elements[tx.ring()->write_index % ipc::kRingElements].read_counter |= gone;
  for (int i = 0; i < 44; ++i) Send(tx, 10);  // fails once the only receiver was dropped
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("force_push: k = 0, cc = " + std::to_string(bit) + ", rem_cc = " + std::to_string(bit | gone) + "\n"),
            std::string::npos) << out;
  EXPECT_EQ(lagging.ring()->receivers & lagging.receiver_bit(), 0u);
  testing::internal::CaptureStderr();
  lagging.recv(50);
  ASSERT_TRUE(Send(tx, 20));
  EXPECT_EQ(Receive(lagging, 1), std::vector<std::size_t>{20});
  std::string err = testing::internal::GetCapturedStderr();
  std::size_t first = err.find("reconnected");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("reconnected", first + 1), std::string::npos) << err;
}

// A receiver process that stalls while others flood the ring is back in service afterwards.
TEST_F(ChannelTest, StalledReceiverProcessRecovers) {
  auto peer = StartPeer({"chan-recv", "stall", "global", File("stall"), "3", "20000", "1500"});
  ASSERT_EQ(WaitLines(File("stall"), 1).size(), 1u);
  shm_channel tx("stall", true);
  tx.connect(false);
  ASSERT_TRUE(Send(tx, 5));
  ASSERT_EQ(WaitLines(File("stall"), 2).size(), 2u);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 300; ++i) Send(tx, 7);
  testing::internal::GetCapturedStdout();
  // After its stall the peer must hear later messages again.
  bool heard = test_support::WaitFor([&] {
    Send(tx, 9);
    return ReadLines(File("stall")).size() >= 4;
  }, test_support::Patience(std::chrono::seconds(10)));
  EXPECT_TRUE(heard);
  EXPECT_EQ(peer.Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
}

// Indexes wrap at 2^32 without taking the ring for full.
TEST_F(ChannelTest, WriteIndexWraps) {
  shm_channel rx("wrap", true), tx("wrap", true);
  rx.ring()->write_index = 0xFFFFFF00u;
  ASSERT_TRUE(rx.connect(true));
  tx.connect(false);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 512; ++i) {
    ASSERT_TRUE(Send(tx, 1 + i % 64));
    ipc::recv_buffer b = rx.recv(1000);
    ASSERT_EQ(b.size(), static_cast<std::size_t>(1 + i % 64));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("force_push"), std::string::npos);
}

// Elements with impossible chunk ids or sizes are refused; the receiver goes on.
TEST_F(ChannelTest, ForgedElementsAreBoundsChecked) {
  shm_channel rx("forged", true), tx("forged", true);
  ASSERT_TRUE(rx.connect(true));
  tx.connect(false);
  ipc::shm_ring ring(rx.ring());
  struct Forged {
    std::int32_t remain, chunk;
    bool storage;
  } forged[] = {{1000, 99, true}, {1000, -5, true}, {1 << 30, 0, true}, {-100, 0, false}, {1 << 30, 0, false}};
  for (const auto& f : forged) {
    ipc::piece p;
    p.conn_id = 12345;
    p.msg_id = 7;
    p.remain = f.remain;
    p.data = &f.chunk;
    p.length = sizeof(f.chunk);
    p.storage = f.storage;
    p.first = true;
    ipc::overwritten_message old;
    ASSERT_TRUE(ring.push(p, &old));
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Send(tx, 33));
  EXPECT_EQ(Receive(rx, 1), std::vector<std::size_t>{33});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("id is invalid"), std::string::npos) << err;
  EXPECT_NE(err.find("r_size"), std::string::npos) << err;
}

TEST_F(ChannelTest, ConnectionIdsAreUniqueAcrossNamespaces) {
  std::set<std::uint32_t> ids;
  std::vector<std::unique_ptr<shm_channel>> channels;
  for (int i = 0; i < 10; ++i) {
    channels.push_back(std::make_unique<shm_channel>("ns", i % 2 == 0));
    EXPECT_TRUE(ids.insert(channels.back()->conn_id()).second);
  }
  // A Local receiver hears a Global-first sender of another process.
  shm_channel rx("ns-local", false);
  ASSERT_TRUE(rx.connect(true));
  auto peer = StartPeer({"chan-send", "ns-local", "local", "40", "1"});
  EXPECT_EQ(peer.Wait(test_support::Patience(std::chrono::seconds(10))), 0u);
  EXPECT_EQ(Receive(rx, 1), std::vector<std::size_t>{40});
}

struct CrashCase {
  const char* point;
  const char* size;  // the dying sender's message size
  bool receiver_side;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.point; }

class ChannelCrashTest : public ChannelTest, public ::testing::WithParamInterface<CrashCase> {};

// A process killed at each critical point: the survivors go on delivering within a few seconds.
TEST_P(ChannelCrashTest, SurvivorsGoOn) {
  const CrashCase& c = GetParam();
  shm_channel rx("crash", true);
  ASSERT_TRUE(rx.connect(true));
  shm::handle ring_only;  // keeps an unconstructed ring alive for the init-lock case
  testing::internal::CaptureStdout();
  if (std::string(c.point) == "init_locked") {
    ASSERT_TRUE(ring_only.acquire("__QU_CONN__64__8__crash-init", ipc::kRingBytes, true));
    auto dying = StartPeer({"die-at", c.point, "chan-send", "crash-init", "global", c.size, "1"});
    dying.Wait(test_support::Patience(std::chrono::seconds(10)));
    auto start = std::chrono::steady_clock::now();
    shm_channel rx2("crash-init", true), tx2("crash-init", true);
    ASSERT_TRUE(rx2.connect(true));
    ASSERT_TRUE(Send(tx2, 30));
    EXPECT_EQ(Receive(rx2, 1), std::vector<std::size_t>{30});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  } else if (c.receiver_side) {
    auto dying = StartPeer({"die-at", c.point, "chan-recv", "crash", "global", File("dead"), "1", "10000"});
    ASSERT_EQ(WaitLines(File("dead"), 1).size(), 1u);
    dying.Wait(test_support::Patience(std::chrono::seconds(10)));
  } else {
    auto dying = StartPeer({"die-at", c.point, "chan-send", "crash", "global", c.size, "1"});
    dying.Wait(test_support::Patience(std::chrono::seconds(10)));
  }
  auto start = std::chrono::steady_clock::now();
  auto survivor = StartPeer({"chan-send", "crash", "global", "10,1017", "3", "20"});
  EXPECT_EQ(Receive(rx, 6, 8000), (std::vector<std::size_t>{10, 1017, 10, 1017, 10, 1017}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(survivor.Wait(test_support::Patience(std::chrono::seconds(10))), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  if (c.receiver_side) {
    EXPECT_NE(out.find("WAIT_ABANDONED"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Points, ChannelCrashTest,
                         ::testing::Values(CrashCase{"ring_claimed", "10", false},
                                           CrashCase{"chunk_acquired", "1017", false},
                                           CrashCase{"storage_locked", "1017", false},
                                           CrashCase{"init_locked", "10", false},
                                           CrashCase{"waiter_locked", "0", true},
                                           CrashCase{"condition_locked", "0", true}),
                         [](const auto& info) { return std::string(info.param.point); });

}  // namespace
