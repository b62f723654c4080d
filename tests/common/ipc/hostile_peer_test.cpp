// A channel whose shared objects another process forged or holds for ever: every wait on them
// ends within its bound, and good messages keep going through.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/jobs/thread.h"
#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "src/common/ipc/shm_channel.h"
#include "src/common/ipc/shm_storage.h"
#include "src/common/ipc/shm_waiter.h"
#include "tests/common/ipc/peer_util.h"
#include "tests/peers/ipc_peer/pattern.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

using ipc::shm_channel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short bounds, so that each row takes well under a second per wait.
ipc::wait_bounds ShortBounds() {
  ipc::wait_bounds b;
  b.busy_lock_ms = 200;
  b.shared_mutex_ms = 50;
  b.object_init_ms = 100;
  b.reopen_pause_ms = 300;
  b.claimed_slot_ms = 200;
  b.abandoned_claim_ms = 300;
  b.ring_write_ms = 500;
  return b;
}

// What one operation may take with the bounds above (several of them in a row, a wait slice
// and a loaded machine included); without a bound the operations hang or take many seconds.
constexpr auto kOperationBound = 2500ms;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::chrono::milliseconds ThreadCpu() {
  timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The channel of one row and what its forgery keeps open.
struct Hostile {
  std::string name;
  std::uint32_t live_pid = 0;  // a process that lives for the whole row and never lets go
  shm::handle object;          // the shared object forged (when the channels do not map it)
  std::unique_ptr<shm_channel> rx, tx;

  ipc::waiter_block* data_waiter() {
    if (!object.valid()) object.acquire(("_waiter___RD_CONN__" + name).c_str(), sizeof(ipc::waiter_block), true);
    return static_cast<ipc::waiter_block*>(object.get());
  }
  ipc::ring_layout& ring() { return *rx->ring(); }
  // Messages through the ring and read, so that its slots hold commits of earlier indexes.
  void warm_up(int count) {
    for (int i = 0; i < count; ++i) {
      auto bytes = ipc_peer::MakePattern(10);
      ASSERT_TRUE(tx->send(0, bytes.data(), bytes.size()));
      ASSERT_FALSE(rx->recv(1000).empty());
    }
  }
};

std::uint64_t Claimed(std::uint32_t index, std::uint32_t pid) { return (std::uint64_t{pid} << 32) | index; }

// A robust mutex whose lock word names a live thread that never unlocks it.
void ForgeHeld(void* mutex, std::uint32_t pid) { std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(mutex)) = pid; }

struct Row {
  const char* name;
  std::size_t first_size;                       // of the first good message (stored when over 64)
  std::function<void(Hostile&)> before_open;    // forgery made before the channels open
  std::function<void(Hostile&)> after_connect;  // forgery made on the connected channel
  const char* line;                             // what the library says about it
  std::function<void(Hostile&)> after_send;     // a further check once the good messages went
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    // A storage area's busy lock: the stored message goes in pieces instead.
    {"storage_lock", 1017, nullptr,
     [](Hostile& h) {
       const std::size_t S = ipc::chunk_size_for(1017);
       ASSERT_TRUE(h.object.acquire(("__CHUNK_INFO__" + std::to_string(S)).c_str(),
                                    S * ipc::kChunksPerArea + ipc::kAreaHeaderBytes, true));
       static_cast<ipc::storage_area*>(h.object.get())->lock = h.live_pid;
     },
     "storage area still held", nullptr},
    // The ring's init lock on a ring not constructed yet.
    {"ring_init_lock", 40,
     [](Hostile& h) {
       ASSERT_TRUE(h.object.acquire(("__QU_CONN__64__8__" + h.name).c_str(), ipc::kRingBytes, true));
       static_cast<ipc::ring_layout*>(h.object.get())->init_lock = h.live_pid;
     },
     nullptr, "ring init lock still held", nullptr},
    // The write index moved a ring and a half ahead, onto a slot holding an element two rings old.
    {"write_index_ahead", 40, nullptr,
     [](Hostile& h) {
       h.warm_up(10);
       h.ring().write_index = 5 + 2 * ipc::kRingElements;
     },
     "another index's commit", nullptr},
    // The write index moved a ring behind the readers.
    {"write_index_behind", 40, nullptr,
     [](Hostile& h) {
       h.warm_up(10);
       h.ring().write_index = 10u - 300u;
     },
     "reconnected", nullptr},
    // The element at the reader's index claimed by a live process that never commits it.
    {"claim_at_reader", 40, nullptr,
     [](Hostile& h) {
       const std::uint32_t w = h.ring().write_index;
       ipc::ring_element& el = h.ring().elements[w % ipc::kRingElements];
       el.read_counter = h.rx->receiver_bit();
       el.commit = Claimed(w, h.live_pid);
       h.ring().write_index = w + 1;
     },
     "claimed by process", nullptr},
    // The writer's next slot claimed a whole ring earlier by a live process that never commits it.
    {"claim_ahead_of_writer", 40, nullptr,
     [](Hostile& h) {
       const std::uint32_t w = h.ring().write_index;
       ipc::ring_element& el = h.ring().elements[w % ipc::kRingElements];
       el.read_counter = h.rx->receiver_bit();
       el.commit = Claimed(w - ipc::kRingElements, h.live_pid);
     },
     "left unwritten", nullptr},
    // The data waiter's mutex, and its condition's lock, held by a live process.
    {"waiter_mutex", 40, nullptr, [](Hostile& h) { ForgeHeld(h.data_waiter()->waiter_lock, h.live_pid); },
     "WAIT_TIMEOUT", nullptr},
    {"condition_lock", 40, nullptr, [](Hostile& h) { ForgeHeld(h.data_waiter()->cond_lock, h.live_pid); },
     "WAIT_TIMEOUT", nullptr},
    // The data waiter's count of waiting threads at its maximum: one post per real waiter.
    {"waiting_count", 40, nullptr, [](Hostile& h) { h.data_waiter()->count = INT32_MAX; }, nullptr,
     [](Hostile& h) { EXPECT_LE(platform::shm::SemaphoreValue(h.data_waiter()->sem), ipc::kMaxWakes); }},
    // The data waiter's init word held by a live process: the waiter cannot be opened, and the
    // receiver tries again after a pause, polling meanwhile.
    {"waiter_init_word", 40, [](Hostile& h) { h.data_waiter()->init = h.live_pid; }, nullptr,
     "still being set up",
     [](Hostile& h) {
       testing::internal::CaptureStderr();
       EXPECT_TRUE(h.rx->recv(1000).empty());
       const std::string err = testing::internal::GetCapturedStderr();
       std::size_t tries = 0;
       for (std::size_t at = err.find("still being set up"); at != std::string::npos;
            at = err.find("still being set up", at + 1)) {
         ++tries;
       }
       const std::size_t most = 1000 / ShortBounds().reopen_pause_ms + 1;
       EXPECT_GE(tries, 1u) << err;
       EXPECT_LE(tries, most) << err;
     }},
};

class HostilePeerTest : public ::testing::TestWithParam<Row> {
 protected:
  void TearDown() override {
    if (live_) {
      live_->Terminate(9);
      live_->Wait(10s);
    }
    ipc::release_process_objects();
    EXPECT_TRUE(test_support::WaitFor([] { return platform::shm::ListMachineObjects().empty(); }, 5s))
        << "left in /dev/shm: " << platform::shm::ListMachineObjects().size();
  }

  // A receive that finds nothing returns within its time-out and a bound; once the channel's
  // paths ran (a sanitizer's first touches cost time of their own), without a spin.
  static void ExpectEmptyReceive(shm_channel& rx, bool warm) {
    const auto start = Clock::now();
    const auto cpu = ThreadCpu();
    EXPECT_TRUE(rx.recv(400).empty());
    const auto wall = Since(start);
    EXPECT_LE(wall, 400ms + kOperationBound);
    if (warm) {
      EXPECT_LE(ThreadCpu() - cpu, wall / 4) << "the receive spun";
    }
  }

  test_support::ScopedMachine machine_;
  ipc::scoped_wait_bounds bounds_{ShortBounds()};
  std::optional<platform::process::Process> live_;
};

TEST_P(HostilePeerTest, WaitsEndAndGoodMessagesGoThrough) {
  const Row& row = GetParam();
  live_ = ipc_test::StartPeer({"sleep", "60000"});
  Hostile h;
  h.name = std::string("hostile-") + row.name;
  h.live_pid = live_->pid();
  testing::internal::CaptureStderr();
  if (row.before_open) row.before_open(h);

  auto start = Clock::now();
  h.rx = std::make_unique<shm_channel>(h.name, true);
  h.tx = std::make_unique<shm_channel>(h.name, true);
  EXPECT_LE(Since(start), kOperationBound) << "open";
  ASSERT_TRUE(h.rx->valid());
  ASSERT_TRUE(h.rx->connect(true));
  ASSERT_TRUE(h.tx->connect(false));
  if (row.after_connect) row.after_connect(h);
  if (HasFatalFailure()) return;

  ExpectEmptyReceive(*h.rx, false);

  // Good messages, one after the other: each send ends within its bound, and every one arrives.
  const std::vector<std::size_t> sizes = {row.first_size, 20, 30};
  for (std::size_t size : sizes) {
    auto bytes = ipc_peer::MakePattern(size);
    start = Clock::now();
    EXPECT_TRUE(h.tx->send(0, bytes.data(), bytes.size())) << size;
    EXPECT_LE(Since(start), kOperationBound) << "send of " << size;
  }
  std::vector<std::size_t> got;
  start = Clock::now();
  while (got.size() < sizes.size() && Since(start) < 2 * kOperationBound) {
    ipc::recv_buffer b = h.rx->recv(100);
    if (b.empty()) continue;
    EXPECT_TRUE(ipc_peer::CheckPattern(b.data(), b.size())) << b.size();
    got.push_back(b.size());
  }
  EXPECT_EQ(got, sizes);
  EXPECT_LE(Since(start), kOperationBound) << "receive";
  std::string err = testing::internal::GetCapturedStderr();
  if (row.after_send) row.after_send(h);
  testing::internal::CaptureStderr();
  ExpectEmptyReceive(*h.rx, true);

  // A receive waiting on another thread ends soon after a wake, as at shutdown.
  std::atomic<bool> returned{false};
  {
    jobs::Thread receiver("hostile receiver", nullptr);
    ASSERT_TRUE(receiver.Start([&] {
      h.rx->recv(30000);
      returned = true;
    }));
    std::this_thread::sleep_for(100ms);
    start = Clock::now();
    h.rx->wake();
    EXPECT_TRUE(receiver.Join(kOperationBound));
    EXPECT_TRUE(returned.load());
    EXPECT_LE(Since(start), kOperationBound) << "wake";
  }

  // Closing: disconnect, close, and the process's own objects.
  start = Clock::now();
  h.rx->disconnect();
  h.rx.reset();
  h.tx.reset();
  ipc::release_process_objects();
  EXPECT_LE(Since(start), kOperationBound) << "close";

  err += testing::internal::GetCapturedStderr();
  if (row.line) {
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Forged, HostilePeerTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a process that keeps waking the waits ----

// The poster maps a waiter and posts its semaphore every few milliseconds, for far longer than
// any wait below: each wait must still end by its time-out, at most one wait slice of the
// channel late, plus room for a loaded machine.
constexpr int kPostEveryMs = 5;
constexpr int kPostForMs = 30000;
constexpr auto kSlice = 200ms;
constexpr auto kRoom = 1000ms;

class WokenWait;

struct WokenRow {
  const char* name;
  int timeout_ms;
  // The waiter names the poster wakes begin with this (after "_waiter_").
  const char* waiter;
  // Runs the wait with the row's time-out; how long it took.
  std::chrono::milliseconds (WokenWait::*run)(const WokenRow& row);
};

void PrintTo(const WokenRow& row, std::ostream* os) { *os << row.name; }

class WokenWait : public ::testing::TestWithParam<WokenRow> {
 protected:
  void TearDown() override {
    for (auto& peer : peers_) {
      peer.Terminate(9);
      peer.Wait(10s);
    }
    ipc::release_process_objects();
    EXPECT_TRUE(test_support::WaitFor([] { return platform::shm::ListMachineObjects().empty(); }, 5s))
        << "left in /dev/shm: " << platform::shm::ListMachineObjects().size();
  }

  void StartPoster(const std::string& waiter) {
    peers_.push_back(ipc_test::StartPeer(
        {"post-waiters", waiter, std::to_string(kPostEveryMs), std::to_string(kPostForMs)}));
  }
  // Starts the poster on the channel's waiter and waits until its posts arrive.
  void StartPosterOn(const std::string& waiter) {
    StartPoster(waiter);
    shm::handle block(("_waiter_" + waiter).c_str(), sizeof(ipc::waiter_block), true);
    ASSERT_TRUE(block.valid());
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return platform::shm::SemaphoreValue(static_cast<ipc::waiter_block*>(block.get())->sem) > 0; }, 10s));
  }

 public:
  // A receive that nothing is sent to.
  std::chrono::milliseconds Receive(const WokenRow& row) {
    shm_channel rx(kChannel, true);
    EXPECT_TRUE(rx.connect(true));
    StartPosterOn(std::string(row.waiter) + kChannel);
    const auto start = Clock::now();
    EXPECT_TRUE(rx.recv(row.timeout_ms).empty());
    return Since(start);
  }

  // A send into a ring that its receiver, which never reads, has filled.
  std::chrono::milliseconds PushThatWaits(const WokenRow& row) {
    shm_channel rx(kChannel, true);
    shm_channel tx(kChannel, true);
    EXPECT_TRUE(rx.connect(true));
    EXPECT_TRUE(tx.connect(false));
    const auto bytes = ipc_peer::MakePattern(20);
    for (std::uint32_t i = 0; i < ipc::kRingElements; ++i) EXPECT_TRUE(tx.send(0, bytes.data(), bytes.size())) << i;
    StartPosterOn(std::string(row.waiter) + kChannel);
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    // Once its wait ends, the write is forced and the receiver that never read is dropped.
    tx.send(row.timeout_ms, bytes.data(), bytes.size());
    const auto took = Since(start);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("force_push"), std::string::npos);
    return took;
  }

  // A query to a role that receives but never answers, run by a peer process.
  std::chrono::milliseconds Query(const WokenRow& row) {
    test_support::TempDir dir;
    peers_.push_back(ipc_test::StartPeer({"join", "10011", "touch", (dir.path() / "joined").string(), "wait-file",
                                          (dir.path() / "end").string(), "60000"}));
    EXPECT_TRUE(test_support::WaitFor([&] { return std::filesystem::exists(dir.path() / "joined"); }, 10s));
    StartPoster(row.waiter);
    const auto asker = (dir.path() / "asked").string();
    auto querier = ipc_test::StartPeer({"join", "10008", "query", "10011", "50001", "{}",
                                        std::to_string(row.timeout_ms), "global", asker});
    EXPECT_EQ(querier.Wait(60s), 0u);
    test_support::WriteFile(dir.path() / "end", "");
    const auto lines = test_support::ReadLines(asker);
    if (lines.size() != 1) {
      ADD_FAILURE() << "no query result";
      return std::chrono::milliseconds::max();
    }
    const nlohmann::json result = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(result["code"], 3) << lines[0];
    return std::chrono::milliseconds(result["elapsed_ms"].get<std::int64_t>());
  }

 protected:
  static constexpr const char* kChannel = "woken";
  std::vector<platform::process::Process> peers_;
  test_support::ScopedMachine machine_;
};

const WokenRow kWokenRows[] = {
    {"receive", 500, "__RD_CONN__", &WokenWait::Receive},
    {"push_that_waits", 500, "__WT_CONN__", &WokenWait::PushThatWaits},
    // The answer comes on a response channel named after the asking program and a new GUID.
    {"query", 1000, "__RD_CONN__ipc_peer-", &WokenWait::Query},
};

TEST_P(WokenWait, EndsByItsTimeOutHoweverOftenWoken) {
  const WokenRow& row = GetParam();
  const std::chrono::milliseconds took = (this->*row.run)(row);
  // The channel's clock counts whole milliseconds: its end may come up to one before ours.
  EXPECT_GE(took, std::chrono::milliseconds(row.timeout_ms - 1));
  EXPECT_LE(took, std::chrono::milliseconds(row.timeout_ms) + kSlice + kRoom);
}

INSTANTIATE_TEST_SUITE_P(Posted, WokenWait, ::testing::ValuesIn(kWokenRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
