// What a peer that writes into a channel's shared objects can make a receiver hold: memory for
// partial messages, storage areas (descriptors), and objects shrunk under its mappings. Each row
// forges into a real channel, checks the bound, then a good message from another process must
// still be delivered.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "platform/shm/shared_memory.h"
#include "src/common/ipc/shm_channel.h"
#include "src/common/ipc/shm_storage.h"
#include "tests/common/ipc/peer_util.h"
#include "tests/peers/ipc_peer/pattern.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/shm_faults.h"
#include "tests/support/wait_for.h"

namespace {

using ipc::shm_channel;
using namespace std::chrono_literals;

constexpr std::uint32_t kForger = 0xFFFFFFF0u;  // a connection id nobody else has
constexpr const char* kChannel = "hostile";

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
       ++it) {
    ++n;
  }
  return n;
}

// Truncates a channel object as another process of the user could.
void Shrink(const std::string& name, off_t to) {
  const std::string native = platform::shm::NativeName("__IPC_SHM__" + name, true);
  const int fd = ::shm_open(native.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0) << native;
  EXPECT_EQ(::ftruncate(fd, to), 0);
  ::close(fd);
}

off_t ObjectSize(const std::string& name) {
  struct stat st {};
  const std::string path = "/dev/shm" + platform::shm::NativeName("__IPC_SHM__" + name, true);
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Forge {
  shm_channel& rx;
  // Writes one element as a peer would and lets the receiver take what it can.
  void Piece(std::uint32_t msg_id, std::int32_t remain, bool first, const void* data = nullptr, bool storage = false) {
    char zeros[ipc::kPieceBytes] = {};
    ipc::piece p;
    p.conn_id = kForger;
    p.msg_id = msg_id;
    p.remain = remain;
    p.data = data ? data : zeros;
    p.length = storage ? sizeof(std::int32_t) : ipc::kPieceBytes;
    p.storage = storage;
    p.first = first;
    ipc::overwritten_message old;
    ASSERT_TRUE(ipc::shm_ring(rx.ring()).push(p, &old));
    EXPECT_TRUE(rx.recv(0).empty());
  }
};

struct HostileCase {
  const char* name;
  std::function<void(shm_channel& rx)> forge;  // forges and checks the bound
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileMemoryTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void TearDown() override {
    ipc::release_process_objects();
    EXPECT_TRUE(test_support::WaitFor([] { return platform::shm::ListMachineObjects().empty(); }, 5s))
        << "left in /dev/shm: " << platform::shm::ListMachineObjects().size();
  }

  test_support::ScopedMachine machine_;
};

// About a thousand first pieces, each announcing a whole megabyte: what is held follows what
// came, not what was announced.
void ManyFirstPieces(shm_channel& rx) {
  for (std::uint32_t id = 1; id <= 1000; ++id) {
    Forge{rx}.Piece(id, static_cast<std::int32_t>(ipc::kMaxMessageBytes - ipc::kPieceBytes), true);
  }
  EXPECT_EQ(rx.partial_messages(), 1000u);
  EXPECT_LE(rx.partial_bytes(), 1000u * 256u);
}

// Pieces keep coming for sixteen one-megabyte messages at once: together they stay within the
// channel's limit, the messages that waited longest dropped first.
void ManyGrowingMessages(shm_channel& rx) {
  constexpr std::uint32_t kMessages = 16;
  const std::int32_t length = static_cast<std::int32_t>(ipc::kMaxMessageBytes);
  std::size_t most = 0;
  for (std::int32_t offset = 0; offset + 2 * static_cast<std::int32_t>(ipc::kPieceBytes) <= length;
       offset += ipc::kPieceBytes) {
    for (std::uint32_t m = 0; m < kMessages; ++m) {
      Forge{rx}.Piece(100 + m, length - static_cast<std::int32_t>(ipc::kPieceBytes) - offset, offset == 0);
    }
    most = std::max(most, rx.partial_bytes());
  }
  EXPECT_LE(most, shm_channel::kPartialBytesLimit);
  EXPECT_GT(most, shm_channel::kPartialBytesLimit / 2);  // they did grow up to it
}

// A message whose pieces stop coming is dropped once the receiver has read everything for a
// while; its late rest makes no message.
void StoppedMessage(shm_channel& rx) {
  const std::int32_t length = 1000;
  Forge{rx}.Piece(7, length - 64, true);
  ASSERT_EQ(rx.partial_messages(), 1u);
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        EXPECT_TRUE(rx.recv(100).empty());
        return rx.partial_messages() == 0;
      },
      std::chrono::milliseconds(shm_channel::kPartialExpiryMs + 3000)));
  EXPECT_EQ(rx.partial_bytes(), 0u);
  for (std::int32_t offset = 64; offset < length; offset += 64) Forge{rx}.Piece(7, length - 64 - offset, false);
  EXPECT_EQ(rx.partial_messages(), 0u);
}

// 1,024 stored elements, each naming a chunk size of its own: the areas the receiver opens to
// look for them are closed again.
void ManyChunkSizes(shm_channel& rx) {
  const std::size_t before = OpenDescriptors();
  std::size_t most = before;
  for (std::int32_t k = 0; k < 1024; ++k) {
    const std::int32_t chunk = 0;
    const std::int32_t size = 65 + k * 1024;
    Forge{rx}.Piece(2000 + k, size - 64, false, &chunk, true);
    most = std::max(most, OpenDescriptors());
  }
  EXPECT_LE(most, before + 40);
  EXPECT_LE(ipc::open_storage_areas(), 20u);
}

// The ring truncated under the receiver, to nothing or to its first page: the receiver goes on,
// grows it back for processes that open it later, and takes a receiver slot again.
void ShrunkRing(shm_channel& rx, off_t to) {
  const std::string name = "__QU_CONN__64__8__" + std::string(kChannel);
  Shrink(name, to);
  EXPECT_TRUE(rx.recv(50).empty());
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        rx.recv(20);
        return ObjectSize(name) == static_cast<off_t>(ipc::kRingBytes) &&
               (rx.ring()->receivers & rx.receiver_bit()) != 0;
      },
      test_support::Patience(5s)));
}

const std::string kRingName = "__QU_CONN__64__8__" + std::string(kChannel);

// Whether the receiver is on the shared ring again: mapped shared, whole, its slot taken.
bool OnSharedRing(shm_channel& rx) {
  return test_support::MapsSharedObject(platform::shm::NativeName("__IPC_SHM__" + kRingName, true)) &&
         ObjectSize(kRingName) == static_cast<off_t>(ipc::kRingBytes) &&
         (rx.ring()->receivers & rx.receiver_bit()) != 0;
}

// The ring truncated again and again, 2 ms apart, while a sender writes into it, another
// process reads all its pages as fast as it can and the receiver reads: whoever grows it back
// first, the receiver stays on the shared ring.
void RingTruncatedUnderASender(shm_channel& rx) {
  auto sender = ipc_test::StartPeer({"chan-send", kChannel, "global", "64", "1000000", "1"});
  auto reader = ipc_test::StartPeer({"ring-reader", kChannel, "global", "60000"});
  const std::string native = platform::shm::NativeName("__IPC_SHM__" + kRingName, true);
  const int fd = ::shm_open(native.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::thread truncator([&] {
    for (int i = 0; i < 500; ++i) {
      EXPECT_EQ(::ftruncate(fd, 0), 0);
      std::this_thread::sleep_for(2ms);
    }
    done = true;
  });
  while (!done) rx.recv(1);
  truncator.join();
  ::close(fd);
  for (auto* peer : {&sender, &reader}) {
    EXPECT_TRUE(peer->Terminate(9));
    peer->Wait(std::chrono::seconds(10));
  }
  EXPECT_TRUE(test_support::MapsSharedObject(native));  // before: private pages after a few repairs
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        rx.recv(20);
        return OnSharedRing(rx);
      },
      test_support::Patience(5s)));
  // What the killed sender wrote before its end is still in the ring (a slow build reads it
  // behind): read it all, so that the next messages are the row's good ones.
  const auto end = std::chrono::steady_clock::now() + test_support::Patience(10s);
  while (!rx.recv(100).empty()) ASSERT_LT(std::chrono::steady_clock::now(), end) << "the ring never ran dry";
}

// The ring truncated where it cannot be grown back (no room in /dev/shm): the receiver's ring
// takes private pages; once there is room it is opened again and the receiver takes a slot in
// the shared ring.
void RingLeftForPrivatePages(shm_channel& rx) {
  {
    test_support::ScopedShmGrowFailures no_room(-1);
    Shrink(kRingName, 0);
    EXPECT_TRUE(rx.recv(50).empty());
    EXPECT_GT(no_room.failed(), 0);
    EXPECT_FALSE(test_support::MapsSharedObject(platform::shm::NativeName("__IPC_SHM__" + kRingName, true)));
  }
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        rx.recv(20);
        return OnSharedRing(rx);
      },
      test_support::Patience(5s)));
}

// The receiver's data waiter truncated where it cannot be grown back: the receiving thread
// waits on private pages for a while, then opens the waiter again, shared with the senders.
void WaiterLeftForPrivatePages(shm_channel& rx) {
  const std::string name = "_waiter___RD_CONN__" + std::string(kChannel);
  const std::string native = platform::shm::NativeName("__IPC_SHM__" + name, true);
  ASSERT_TRUE(test_support::MapsSharedObject(native));
  {
    test_support::ScopedShmGrowFailures no_room(-1);
    Shrink(name, 0);
    // A receive comes to the waiter after its quick looks at the ring, which a loaded machine
    // can stretch past a short time-out: it is given time enough to wait.
    EXPECT_TRUE(test_support::WaitFor(
        [&] {
          EXPECT_TRUE(rx.recv(500).empty());
          return no_room.failed() > 0;
        },
        test_support::Patience(5s)));
    EXPECT_FALSE(test_support::MapsSharedObject(native));
  }
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        rx.recv(20);
        return test_support::MapsSharedObject(native);
      },
      test_support::Patience(5s)));
}

// A storage area truncated while a stored message waits in it: the message is skipped, the
// receiver lives.
void ShrunkArea(shm_channel& rx) {
  shm_channel tx(kChannel, true);
  ASSERT_TRUE(tx.connect(false));
  auto bytes = ipc_peer::MakePattern(1017);
  ASSERT_TRUE(tx.send(0, bytes.data(), bytes.size()));
  Shrink("__CHUNK_INFO__" + std::to_string(ipc::chunk_size_for(1017)), 0);
  EXPECT_TRUE(rx.recv(50).empty());
}

TEST_P(HostileMemoryTest, BoundedThenAGoodMessageIsDelivered) {
  shm_channel rx(kChannel, true);
  ASSERT_TRUE(rx.connect(true));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  GetParam().forge(rx);
  const std::string out = testing::internal::GetCapturedStdout();  // a failure's text among the lines
  const std::string err = testing::internal::GetCapturedStderr();
  if (HasFailure()) std::cout << out << err;
  // Received while the sender still runs: a stored message's area may go with its sender.
  auto peer = ipc_test::StartPeer({"chan-send", kChannel, "global", "1017,10", "1"});
  std::vector<std::size_t> got;
  const auto end = std::chrono::steady_clock::now() + test_support::Patience(10s);
  while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
    ipc::recv_buffer b = rx.recv(100);
    if (b.empty()) continue;
    EXPECT_TRUE(ipc_peer::CheckPattern(b.data(), b.size()));
    got.push_back(b.size());
  }
  EXPECT_EQ(got, (std::vector<std::size_t>{1017, 10})) << err;
  EXPECT_EQ(peer.Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileMemoryTest,
    ::testing::Values(HostileCase{"many_first_pieces", ManyFirstPieces},
                      HostileCase{"many_growing_messages", ManyGrowingMessages},
                      HostileCase{"stopped_message", StoppedMessage},
                      HostileCase{"many_chunk_sizes", ManyChunkSizes},
                      HostileCase{"ring_shrunk_to_nothing", [](shm_channel& rx) { ShrunkRing(rx, 0); }},
                      HostileCase{"ring_shrunk_to_a_page", [](shm_channel& rx) { ShrunkRing(rx, 4096); }},
                      HostileCase{"storage_area_shrunk", ShrunkArea},
                      HostileCase{"ring_truncated_under_a_sender", RingTruncatedUnderASender},
                      HostileCase{"ring_left_for_private_pages", RingLeftForPrivatePages},
                      HostileCase{"waiter_left_for_private_pages", WaiterLeftForPrivatePages}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
