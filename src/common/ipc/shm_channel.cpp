#include "src/common/ipc/shm_channel.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "src/common/ipc/shm_storage.h"

namespace ipc {
namespace {

// A claimed element still uncommitted after this long is taken as abandoned by its writer.
constexpr std::int64_t kStalledElementMs = 500;
// Slice of a long wait, so that lost places and abandoned elements are noticed in time.
constexpr int kWaitSliceMs = 200;

struct conn_counter {
  std::mutex mutex;
  shm::handle counter;
};

conn_counter& ConnCounter() {
  static auto* c = new conn_counter;
  return *c;
}

// One machine-wide counter for both namespaces, so connection ids never collide.
bool NextConnId(std::uint32_t* id) {
  conn_counter& c = ConnCounter();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.counter.valid() && !c.counter.acquire("__CA_CONN__", sizeof(std::uint32_t), true)) return false;
  *id = std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(c.counter.get())).fetch_add(1);
  return true;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct partial_message {
  std::size_t filled = 0;
  std::vector<char> bytes;
};
using reassembly_table = std::unordered_map<std::uint32_t, partial_message>;

reassembly_table& Reassembly() {
  thread_local reassembly_table table;
  return table;
}

std::uint32_t BitIndex(std::uint32_t bit) { return static_cast<std::uint32_t>(__builtin_ctz(bit)); }

}  // namespace

void release_process_objects() {
  release_process_storage();
  {
    conn_counter& c = ConnCounter();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.counter.release();
  }
  // Objects whose last holder was killed stay until somebody removes them: do it on the way out.
  platform::shm::RemoveUnheldObjects();
}

shm_channel::shm_channel(const std::string& name, bool global) : global_(global) {
  info_.name = name;
  info_.has_conn_id = NextConnId(&info_.conn_id);
  info_.cc_waiter.set_global(global);
  info_.wt_waiter.set_global(global);
  info_.rd_waiter.set_global(global);
  info_.cc_waiter.open("__CC_CONN__" + name);
  info_.wt_waiter.open("__WT_CONN__" + name);
  info_.rd_waiter.open("__RD_CONN__" + name);
  info_.acc.acquire(("__AC_CONN__" + name).c_str(), sizeof(std::uint32_t), global);
  if (name.empty()) {
    shm_log(stderr, "fail open waiter: name is empty!\n");
    return;
  }
  std::string ring_name = "__QU_CONN__64__8__" + name;
  if (!ring_handle_.acquire(ring_name.c_str(), kRingBytes, global) || ring_handle_.size() < kRingBytes) {
    shm_log(stderr, "fail acquire elems: %s\n", ring_name.c_str());
    ring_handle_.release();
    return;
  }
  ring_ = static_cast<ring_layout*>(ring_handle_.get());
  std::atomic_ref<std::uint8_t> constructed(ring_->constructed);
  if (constructed.load(std::memory_order_acquire) == 0) {
    busy_lock::lock(&ring_->init_lock);
    fault(fault_point::init_locked);
    if (constructed.load(std::memory_order_acquire) == 0) {
      std::atomic_ref<std::uint32_t>(ring_->receivers).store(0);
      constructed.store(1, std::memory_order_release);
    }
    busy_lock::unlock(&ring_->init_lock);
  }
}

shm_channel::~shm_channel() {
  disconnect();
  ring_ = nullptr;
  ring_handle_.release();
  owners_.release();
}

void shm_channel::reclaim_dead_receivers() {
  if (!owners_.valid()) return;
  auto* owners = static_cast<std::uint32_t*>(owners_.get());
  std::atomic_ref<std::uint32_t> receivers(ring_->receivers);
  std::uint32_t R = receivers.load();
  for (std::uint32_t i = 0; i < 32; ++i) {
    if (!(R & (1u << i))) continue;
    std::atomic_ref<std::uint32_t> owner(owners[i]);
    std::uint32_t pid = owner.load();
    if (pid == 0 || platform::shm::ProcessAlive(pid)) continue;
    if (owner.compare_exchange_strong(pid, 0)) receivers.fetch_and(~(1u << i));
  }
}

bool shm_channel::take_receiver_bit(bool reconnect) {
  if (!owners_.valid()) owners_.acquire(("__RO_CONN__" + info_.name).c_str(), 32 * sizeof(std::uint32_t), global_);
  reclaim_dead_receivers();
  std::atomic_ref<std::uint32_t> receivers(ring_->receivers);
  std::uint32_t old = receivers.load();
  unsigned k = 0;
  for (;;) {
    if (old == 0xFFFFFFFFu) {
      receiver_bit_ = 0;
      return false;
    }
    if (receivers.compare_exchange_weak(old, old | (old + 1))) break;
    backoff_step(k);
  }
  receiver_bit_ = (old + 1) & ~old;
  if (owners_.valid()) {
    std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(owners_.get())[BitIndex(receiver_bit_)])
        .store(platform::shm::CurrentProcessId());
  }
  read_index_ = std::atomic_ref<std::uint32_t>(ring_->write_index).load(std::memory_order_acquire);
  stalled_since_ms_ = -1;
  if (reconnect) shm_log(stderr, "recv: receiver lost its place on %s, reconnected\n", info_.name.c_str());
  return true;
}

void shm_channel::drop_receiver_bit() {
  if (owners_.valid()) {
    std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(owners_.get())[BitIndex(receiver_bit_)]).store(0);
  }
  std::atomic_ref<std::uint32_t>(ring_->receivers).fetch_and(~receiver_bit_);
  receiver_bit_ = 0;
}

bool shm_channel::connect(bool as_receiver) {
  if (!ring_) return false;
  if (as_receiver) {
    if (receiver_bit_ == 0 && !take_receiver_bit(false)) return false;
    info_.cc_waiter.broadcast();
    return true;
  }
  if (receiver_bit_ != 0) disconnect();
  sender_ = true;
  return true;
}

void shm_channel::disconnect() {
  bool was_receiver = false;
  if (ring_ && receiver_bit_ != 0) {
    drop_receiver_bit();
    was_receiver = true;
  }
  info_.cc_waiter.stop_waiting();
  info_.wt_waiter.stop_waiting();
  info_.rd_waiter.stop_waiting();
  if (was_receiver) Reassembly().clear();
}

bool shm_channel::push_wait(int timeout_ms, std::uint32_t msg_id, std::int32_t remain, const void* data,
                            std::size_t length, bool storage) {
  shm_ring ring(ring_);
  bool ok = ring.push(info_.conn_id, msg_id, remain, data, length, storage);
  if (!ok && timeout_ms != 0) {
    for (int i = 0; i < 32 && !ok; ++i) {
      platform::shm::YieldThread();
      ok = ring.push(info_.conn_id, msg_id, remain, data, length, storage);
    }
    if (!ok) {
      info_.wt_waiter.wait_while(
          [&] {
            ok = ring.push(info_.conn_id, msg_id, remain, data, length, storage);
            return !ok && ring.receivers() != 0;
          },
          timeout_ms);
    }
  }
  if (!ok) {
    shm_log(stdout, "force_push: msg_id = %zd, remain = %d, size = %zd\n", static_cast<std::ptrdiff_t>(msg_id),
            remain, static_cast<std::ptrdiff_t>(length));
    overwritten_message old;
    ok = ring.force_push(info_.conn_id, msg_id, remain, data, length, storage, &old);
    if (old.stored) clear_message(old.chunk_id, old.remain, old.laggards);
    if (!ok) return false;
  }
  info_.rd_waiter.broadcast();
  return true;
}

bool shm_channel::send(int timeout_ms, const void* data, std::size_t size) {
  if (data == nullptr || size == 0) {
    shm_log(stderr, "fail: send(%p, %zd)\n", data, static_cast<std::ptrdiff_t>(size));
    return false;
  }
  if (!ring_) {
    shm_log(stderr, "fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  if (size > kMaxMessageBytes) {
    shm_log(stderr, "fail: send, message of %zd bytes is over the limit\n", static_cast<std::ptrdiff_t>(size));
    return false;
  }
  sender_ = true;
  std::uint32_t R = std::atomic_ref<std::uint32_t>(ring_->receivers).load(std::memory_order_acquire);
  if (R == 0) {
    shm_log(stderr, "fail: send, there is no receiver on this connection.\n");
    return false;
  }
  if (!info_.acc.valid()) {
    shm_log(stderr, "fail: send, info_of(h)->acc() == nullptr\n");
    return false;
  }
  const std::uint32_t msg_id =
      std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(info_.acc.get())).fetch_add(1);
  const auto* bytes = static_cast<const char*>(data);
  if (size > kPieceBytes) {
    auto [id, address] = acquire_storage(size, R);
    if (address) {
      fault(fault_point::chunk_acquired);
      std::memcpy(address, data, size);
      platform::shm::HandOver(address);
      if (push_wait(timeout_ms, msg_id, static_cast<std::int32_t>(size - kPieceBytes), &id, sizeof(id), true)) {
        return true;
      }
      release_storage(id, size);
      return false;
    }
  }
  const std::size_t whole = size / kPieceBytes;
  for (std::size_t i = 0; i < whole; ++i) {
    auto remain = static_cast<std::int32_t>(size - kPieceBytes - kPieceBytes * i);
    if (!push_wait(timeout_ms, msg_id, remain, bytes + kPieceBytes * i, kPieceBytes, false)) return false;
  }
  if (std::size_t t = size % kPieceBytes; t > 0) {
    if (!push_wait(timeout_ms, msg_id, static_cast<std::int32_t>(t) - static_cast<std::int32_t>(kPieceBytes),
                   bytes + kPieceBytes * whole, t, false)) {
      return false;
    }
  }
  return true;
}

bool shm_channel::take_element(const element_copy& el, recv_buffer* out) {
  const std::int64_t size = static_cast<std::int64_t>(el.remain) + static_cast<std::int64_t>(kPieceBytes);
  if (size <= 0) {
    shm_log(stderr, "fail: recv, r_size = %d\n", static_cast<int>(size));
    return false;
  }
  if (size > static_cast<std::int64_t>(kMaxMessageBytes)) {
    shm_log(stderr, "fail: recv, message size %lld is over the limit\n", static_cast<long long>(size));
    return false;
  }
  if (el.storage) {
    std::int32_t id = -1;
    std::memcpy(&id, el.data, sizeof(id));
    std::vector<char> bytes(static_cast<std::size_t>(size));
    bool ok = read_storage(id, bytes.size(), receiver_bit_, bytes.data());
    if (!ok) {
      shm_log(stdout, "fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
              static_cast<std::ptrdiff_t>(el.msg_id), static_cast<std::ptrdiff_t>(id),
              static_cast<std::ptrdiff_t>(size));
      return false;
    }
    recycle_storage(id, bytes.size(), shm_ring(ring_).receivers(), receiver_bit_);
    *out = recv_buffer(std::move(bytes));
    return true;
  }
  reassembly_table& table = Reassembly();
  auto it = table.find(el.msg_id);
  if (it == table.end()) {
    if (size <= static_cast<std::int64_t>(kPieceBytes)) {
      *out = recv_buffer(std::vector<char>(el.data, el.data + size));
      return true;
    }
    if (table.size() > 1024) {
      for (auto e = table.begin(); e != table.end();) {
        std::uint32_t a = e->first, b = el.msg_id;
        std::uint32_t diff = a > b ? a - b : b - a;
        e = diff > 8192 ? table.erase(e) : std::next(e);
      }
    }
    partial_message p;
    p.bytes.resize(static_cast<std::size_t>(size));
    std::memcpy(p.bytes.data(), el.data, kPieceBytes);
    p.filled = kPieceBytes;
    table.emplace(el.msg_id, std::move(p));
    return false;
  }
  partial_message& p = it->second;
  std::size_t room = p.bytes.size() - p.filled;
  if (el.remain <= 0) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), room);
    std::memcpy(p.bytes.data() + p.filled, el.data, n);
    p.filled += n;
    *out = recv_buffer(std::move(p.bytes));
    table.erase(it);
    return true;
  }
  std::size_t n = std::min<std::size_t>(kPieceBytes, room);
  std::memcpy(p.bytes.data() + p.filled, el.data, n);
  p.filled += n;
  return false;
}

void shm_channel::wake() {
  woken_.store(true, std::memory_order_release);
  info_.rd_waiter.broadcast();
}

recv_buffer shm_channel::recv(int timeout_ms) {
  if (!ring_) {
    shm_log(stderr, "fail: recv, queue_of(h) == nullptr\n");
    return {};
  }
  if (receiver_bit_ == 0) return {};
  shm_ring ring(ring_);
  const std::int64_t deadline = NowMs() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    element_copy el;
    bool got = false;
    // One attempt: notices a lost place and skips an element its writer abandoned.
    auto attempt = [&]() -> bool {
      if (!(ring.receivers() & receiver_bit_)) {
        take_receiver_bit(true);
        if (receiver_bit_ == 0) return false;
      }
      switch (ring.pop(&read_index_, receiver_bit_, &el)) {
        case shm_ring::pop_result::ok:
          stalled_since_ms_ = -1;
          return true;
        case shm_ring::pop_result::lapped:
          drop_receiver_bit();
          take_receiver_bit(true);
          return false;
        case shm_ring::pop_result::empty:
          if (ring.claimed_beyond(read_index_)) {
            std::int64_t now = NowMs();
            if (stalled_since_ms_ < 0 || stalled_index_ != read_index_) {
              stalled_index_ = read_index_;
              stalled_since_ms_ = now;
            } else if (now - stalled_since_ms_ > kStalledElementMs) {
              shm_log(stderr, "recv: skipped unfinished element %u on %s\n", read_index_, info_.name.c_str());
              ++read_index_;
              stalled_since_ms_ = -1;
            }
          }
          return false;
      }
      return false;
    };
    got = attempt();
    if (!got && timeout_ms != 0) {
      for (int i = 0; i < 32 && !got; ++i) {
        platform::shm::YieldThread();
        got = attempt();
      }
      while (!got && receiver_bit_ != 0 && !info_.rd_waiter.quitting() &&
             !woken_.load(std::memory_order_acquire)) {
        std::int64_t left = deadline - NowMs();
        if (left <= 0) break;
        info_.rd_waiter.wait_while(
            [&] {
              got = attempt();
              return !got && receiver_bit_ != 0 && !woken_.load(std::memory_order_acquire);
            },
            static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
      }
    }
    if (!got) {
      woken_.store(false, std::memory_order_relaxed);
      return {};
    }
    info_.wt_waiter.broadcast();
    if (info_.acc.valid() && info_.has_conn_id && el.conn_id == info_.conn_id) continue;
    recv_buffer out;
    if (take_element(el, &out)) return out;
    if (timeout_ms != 0 && NowMs() >= deadline) return {};
  }
}

}  // namespace ipc
