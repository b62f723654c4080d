// Channels over the ring of shm_ring.cpp and the storage of shm_storage.cpp.
//
// Receiver slots: besides the ring's receiver mask, a table "__RO_CONN__<name>" keeps the
// process of each of the 32 slots. A receiver reserves a slot in the table (0 -> its pid)
// before it sets the slot's bit in the mask, so a bit is only ever set by the holder of its
// table entry. Giving a slot up (on disconnect, after losing it, or for a process that died)
// marks the entry as leaving, takes the slot's bit off every element still waiting for it
// (releasing their stored messages), clears the bit and only then frees the entry; nobody can
// take the slot meanwhile, so the bit is never taken off a newer receiver's messages.
#include "src/common/ipc/shm_channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "src/common/ipc/shm_storage.h"

namespace ipc {
namespace {

// A reader waiting for an unfinished element looks this often whether its writer still lives.
constexpr std::int64_t kWriterCheckMs = 50;
// Slice of a long wait, so that lost places and abandoned elements are noticed in time.
constexpr int kWaitSliceMs = 200;
// A receiver without a slot tries to take one at most this often.
constexpr std::int64_t kReconnectPauseMs = 100;
// A sender looks for receivers that died at most this often.
constexpr std::int64_t kReclaimPeriodMs = 100;
// Longest wait at shutdown for live receivers to take the stored messages this process sent.
constexpr std::int64_t kReleaseWaitMs = 2000;
// Owner-table entry of a slot being given up by the process in its low bits.
constexpr std::uint32_t kLeaving = 0x80000000u;

struct conn_counter {
  std::mutex mutex;
  shm::handle counter;
  std::string native_name;  // of the machine root it was opened under
};

conn_counter& ConnCounter() {
  static auto* c = new conn_counter;
  return *c;
}

// One machine-wide counter for both namespaces, so connection ids never collide.
bool NextConnId(std::uint32_t* id) {
  conn_counter& c = ConnCounter();
  std::lock_guard<std::mutex> lock(c.mutex);
  const std::string native_name = platform::shm::NativeName("__CA_CONN__", true);
  if (c.counter.valid() && c.native_name != native_name) c.counter.release();
  // Private pages (its object could not be grown back) would hand out ids other processes have.
  if (c.counter.detached()) c.counter.reopen();
  if (!c.counter.valid()) {
    if (!c.counter.acquire("__CA_CONN__", sizeof(std::uint32_t), true)) return false;
    c.native_name = native_name;
  }
  *id = std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(c.counter.get())).fetch_add(1);
  return true;
}

std::uint32_t Self() {
  static const std::uint32_t pid = platform::shm::CurrentProcessId();
  return pid;
}

// What a partial message's entry costs besides its bytes.
constexpr std::size_t kPartialEntryBytes = 64;
// A receiver with nothing to read looks this often whether the ring was shrunk.
constexpr std::int64_t kSizeCheckPeriodMs = 200;
// Lines about partial messages dropped for the limits: at most one a second.
constexpr std::int64_t kDropLinePeriodMs = 1000;
// A mapping that had to take private pages is opened again at most this often (each try grows
// its object, which fails while /dev/shm is full).
constexpr std::int64_t kReattachPauseMs = 1000;

// A ring that was truncated comes back all zeros, whoever grew it back: marked as made again
// (under its init lock, which a process making it holds while it clears the receiver mask), or
// the next process to open it would clear the mask again and with it the slots taken since.
void MarkConstructed(ring_layout* ring) {
  std::atomic_ref<std::uint8_t> constructed(ring->constructed);
  if (constructed.load(std::memory_order_acquire) != 0) return;
  const bool locked = busy_lock::lock(&ring->init_lock, "ring init lock");
  constructed.store(1, std::memory_order_release);
  if (locked) busy_lock::unlock(&ring->init_lock);
}

}  // namespace

void release_process_objects() {
  // Stored messages this process sent must outlive it until live receivers took them (were it
  // the last holder of their area, the area would go with it). Receivers that died are freed
  // meanwhile, so nobody waits for them.
  std::vector<sent_chunk> pending = take_sent_chunks();
  const std::int64_t deadline = steady_ms() + kReleaseWaitMs;
  while (!pending.empty() && steady_ms() < deadline) {
    std::set<std::pair<const std::string*, bool>> channels;
    for (const auto& c : pending) channels.emplace(c.channel, c.global);
    std::set<std::pair<const std::string*, bool>> alive;
    for (const auto& [name, global] : channels) {
      shm_channel channel(*name, global);
      channel.reclaim_dead_receivers();
      if (channel.ring() && shm_ring(channel.ring()).receivers() != 0) alive.emplace(name, global);
    }
    std::erase_if(pending, [&](const sent_chunk& c) { return !alive.count({c.channel, c.global}) || !still_held(c); });
    if (!pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
    if (busy_lock::lock(&ring_->init_lock, "ring init lock")) {
      fault(fault_point::init_locked);
      if (constructed.load(std::memory_order_acquire) == 0) {
        std::atomic_ref<std::uint32_t>(ring_->receivers).store(0);
        constructed.store(1, std::memory_order_release);
      }
      busy_lock::unlock(&ring_->init_lock);
    } else {
      // Its holder never finishes: the ring is used as it is (a new one is all zeros already),
      // and later opens do not wait again.
      shm_log(stderr, "ring %s: initialisation taken over\n", name.c_str());
      constructed.store(1, std::memory_order_release);
    }
  }
}

shm_channel::~shm_channel() {
  disconnect();
  ring_ = nullptr;
  ring_handle_.release();
  owners_.release();
}

std::uint32_t* shm_channel::owners() {
  if (!owners_.valid() && ring_) {
    owners_.acquire(("__RO_CONN__" + info_.name).c_str(), 32 * sizeof(std::uint32_t), global_);
  }
  return owners_.valid() ? static_cast<std::uint32_t*>(owners_.get()) : nullptr;
}

void shm_channel::reclaim_dead_receivers() {
  std::uint32_t* table = owners();
  if (!table) return;
  const std::uint32_t self = Self();
  for (std::uint32_t i = 0; i < 32; ++i) {
    std::atomic_ref<std::uint32_t> owner(table[i]);
    std::uint32_t entry = owner.load(std::memory_order_acquire);
    const std::uint32_t pid = entry & ~kLeaving;
    if (entry == 0 || pid == self || platform::shm::ProcessAlive(pid)) continue;
    if (!owner.compare_exchange_strong(entry, self | kLeaving, std::memory_order_acq_rel)) continue;
    const std::uint32_t bit = 1u << i;
    shm_ring(ring_).release_receiver(bit, [](const overwritten_message& m) {
      clear_message(m.chunk_id, m.remain, m.bits);
    });
    std::atomic_ref<std::uint32_t>(ring_->receivers).fetch_and(~bit, std::memory_order_acq_rel);
    owner.store(0, std::memory_order_release);
    shm_log(stderr, "reclaim: receiver slot %u of process %u on %s is free again\n", i, pid, info_.name.c_str());
  }
}

bool shm_channel::take_receiver_bit(bool reconnect) {
  std::atomic_ref<std::uint32_t> receivers(ring_->receivers);
  std::uint32_t* table = owners();
  receiver_bit_ = 0;
  MarkConstructed(ring_);  // another holder may have grown the ring back after a truncation
  if (table) {
    reclaim_dead_receivers();
    const std::uint32_t self = Self();
    const std::uint32_t R = receivers.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < 32 && receiver_bit_ == 0; ++i) {
      if (R & (1u << i)) continue;
      std::uint32_t free_entry = 0;
      // The reservation: only its holder sets the slot's bit.
      if (!std::atomic_ref<std::uint32_t>(table[i]).compare_exchange_strong(free_entry, self,
                                                                            std::memory_order_acq_rel)) {
        continue;
      }
      receivers.fetch_or(1u << i, std::memory_order_acq_rel);
      receiver_bit_ = 1u << i;
    }
  } else {
    // Without the owner table: the lowest clear bit, as in the mask alone.
    std::uint32_t old = receivers.load();
    unsigned k = 0;
    for (;;) {
      if (old == 0xFFFFFFFFu) break;
      if (receivers.compare_exchange_weak(old, old | (old + 1))) {
        receiver_bit_ = (old + 1) & ~old;
        break;
      }
      backoff_step(k);
    }
  }
  if (receiver_bit_ == 0) return false;
  read_index_ = std::atomic_ref<std::uint32_t>(ring_->write_index).load(std::memory_order_acquire);
  stalled_since_ms_ = -1;
  told_no_slot_ = false;
  if (reconnect) shm_log(stderr, "recv: receiver lost its place on %s, reconnected\n", info_.name.c_str());
  return true;
}

bool shm_channel::holds_slot() {
  if (receiver_bit_ == 0 || !(std::atomic_ref<std::uint32_t>(ring_->receivers).load(std::memory_order_acquire) &
                              receiver_bit_)) {
    return false;
  }
  // The bit alone tells no owner: the slot's entry must still name this process.
  const std::uint32_t* table = owners_.valid() ? static_cast<std::uint32_t*>(owners_.get()) : nullptr;
  return !table || std::atomic_ref<const std::uint32_t>(table[__builtin_ctz(receiver_bit_)])
                           .load(std::memory_order_acquire) == Self();
}

void shm_channel::leave_slot() {
  if (receiver_bit_ == 0) return;
  const std::uint32_t bit = receiver_bit_;
  receiver_bit_ = 0;
  std::atomic_ref<std::uint32_t> receivers(ring_->receivers);
  auto release = [](const overwritten_message& m) { clear_message(m.chunk_id, m.remain, m.bits); };
  if (std::uint32_t* table = owners()) {
    std::atomic_ref<std::uint32_t> owner(table[__builtin_ctz(bit)]);
    std::uint32_t self = Self();
    if (!owner.compare_exchange_strong(self, self | kLeaving, std::memory_order_acq_rel)) return;  // not ours
    shm_ring(ring_).release_receiver(bit, release);
    receivers.fetch_and(~bit, std::memory_order_acq_rel);
    owner.store(0, std::memory_order_release);
    return;
  }
  if (receivers.load(std::memory_order_acquire) & bit) {
    shm_ring(ring_).release_receiver(bit, release);
    receivers.fetch_and(~bit, std::memory_order_acq_rel);
  }
}

bool shm_channel::connect(bool as_receiver) {
  if (!ring_) return false;
  if (as_receiver) {
    if (!holds_slot()) {
      leave_slot();
      if (!take_receiver_bit(false)) return false;
    }
    receiving_ = true;
    info_.cc_waiter.broadcast();
    return true;
  }
  if (receiving_) disconnect();
  sender_ = true;
  return true;
}

void shm_channel::disconnect() {
  const bool was_receiver = receiving_;
  if (ring_) leave_slot();
  receiving_ = false;
  info_.cc_waiter.stop_waiting();
  info_.wt_waiter.stop_waiting();
  info_.rd_waiter.stop_waiting();
  if (was_receiver) {
    partials_.clear();
    partial_bytes_ = 0;
  }
}

bool shm_channel::push_wait(int timeout_ms, const piece& p) {
  shm_ring ring(ring_);
  overwritten_message old;
  auto push = [&] {
    bool ok = ring.push(p, &old);
    if (old.stored) clear_message(old.chunk_id, old.remain, old.bits);
    return ok;
  };
  bool ok = push();
  if (!ok && timeout_ms != 0) {
    for (int i = 0; i < 32 && !ok; ++i) {
      platform::shm::YieldThread();
      ok = push();
    }
    // Waited in slices, so that a wake-up that went astray costs a slice, not the time-out.
    const std::int64_t deadline = timeout_ms < 0 ? INT64_MAX : steady_ms() + timeout_ms;  // < 0: no time-out
    while (!ok && ring.receivers() != 0 && !info_.wt_waiter.quitting()) {
      const std::int64_t left = deadline == INT64_MAX ? kWaitSliceMs : deadline - steady_ms();
      if (left <= 0) break;
      info_.wt_waiter.wait_while(
          [&] {
            ok = push();
            return !ok && ring.receivers() != 0;
          },
          static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
    }
  }
  if (!ok) {
    // Receivers that died would only be laggards: free them before forcing.
    const std::int64_t now = steady_ms();
    if (now - last_reclaim_ms_ >= kReclaimPeriodMs) {
      last_reclaim_ms_ = now;
      reclaim_dead_receivers();
    }
    shm_log(stdout, "force_push: msg_id = %zd, remain = %d, size = %zd\n", static_cast<std::ptrdiff_t>(p.msg_id),
            p.remain, static_cast<std::ptrdiff_t>(p.length));
    ok = ring.force_push(p, &old);
    if (old.stored) clear_message(old.chunk_id, old.remain, old.bits);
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
  reattach();
  const std::int64_t now = steady_ms();
  if (last_reclaim_ms_ < 0 || now - last_reclaim_ms_ >= kReclaimPeriodMs) {
    last_reclaim_ms_ = now;
    reclaim_dead_receivers();
  }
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
    chunk_ref chunk = take_chunk(size);
    if (chunk.data) {
      fault(fault_point::chunk_acquired);
      std::memcpy(chunk.data, data, size);
      platform::shm::HandOver(chunk.data);
      piece p;
      p.conn_id = info_.conn_id;
      p.msg_id = msg_id;
      p.remain = static_cast<std::int32_t>(size - kPieceBytes);
      p.data = &chunk.id;
      p.length = sizeof(chunk.id);
      p.storage = true;
      p.chunk_mask = chunk.mask;
      if (push_wait(timeout_ms, p)) {
        if (!interned_name_) interned_name_ = intern_channel_name(info_.name);
        note_sent({size, chunk.id, chunk.stamp, interned_name_, global_});
        return true;
      }
      release_storage(chunk.id, size);
      return false;
    }
  }
  const std::size_t whole = size / kPieceBytes;
  const std::size_t tail = size % kPieceBytes;
  for (std::size_t i = 0; i < whole + (tail > 0 ? 1 : 0); ++i) {
    piece p;
    p.conn_id = info_.conn_id;
    p.msg_id = msg_id;
    p.remain = static_cast<std::int32_t>(size) - static_cast<std::int32_t>(kPieceBytes * (i + 1));
    p.data = bytes + kPieceBytes * i;
    p.length = i < whole ? kPieceBytes : tail;
    p.first = i == 0;
    if (!push_wait(timeout_ms, p)) return false;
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
    std::vector<char> bytes;
    try {
      bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      shm_log(stderr, "recv: no memory for message %u of %lld bytes on %s, skipped\n", el.msg_id,
              static_cast<long long>(size), info_.name.c_str());
      recycle_storage(id, static_cast<std::size_t>(size), receiver_bit_);
      return false;
    }
    bool ok = read_storage(id, bytes.size(), receiver_bit_, bytes.data());
    if (!ok) {
      shm_log(stdout, "fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
              static_cast<std::ptrdiff_t>(el.msg_id), static_cast<std::ptrdiff_t>(id),
              static_cast<std::ptrdiff_t>(size));
      return false;
    }
    recycle_storage(id, bytes.size(), receiver_bit_);
    *out = recv_buffer(std::move(bytes));
    return true;
  }
  const std::int64_t now = steady_ms();
  auto it = partials_.find(el.msg_id);
  if (it != partials_.end()) {
    // A piece with `remain` r of an L-byte message starts at L - 64 - r: anything else means
    // pieces were lost (this receiver was dropped meanwhile) and the message cannot be whole.
    const std::int64_t offset =
        static_cast<std::int64_t>(it->second.length) - static_cast<std::int64_t>(kPieceBytes) - el.remain;
    if (el.first || offset != static_cast<std::int64_t>(it->second.bytes.size())) {
      drop_partial(it, "lost pieces");
      it = partials_.end();
    }
  }
  if (it == partials_.end()) {
    // The rest of a message whose first piece this receiver never saw is not a message.
    if (!el.first) return false;
    if (size <= static_cast<std::int64_t>(kPieceBytes)) {
      *out = recv_buffer(std::vector<char>(el.data, el.data + size));
      return true;
    }
    if (!make_room(kPartialEntryBytes, nullptr)) return false;
    partial_message p;
    p.length = static_cast<std::size_t>(size);
    p.last_ms = now;
    it = partials_.emplace(el.msg_id, std::move(p)).first;
    partial_bytes_ += held_by(it->second);
    append_piece(el.msg_id, it->second, el.data, kPieceBytes);
    return false;
  }
  partial_message& p = it->second;
  const std::size_t room = p.length - p.bytes.size();
  const std::size_t n = std::min<std::size_t>(el.remain <= 0 ? static_cast<std::size_t>(size) : kPieceBytes, room);
  if (!append_piece(el.msg_id, p, el.data, n)) return false;
  p.last_ms = now;
  if (el.remain > 0) return false;
  partial_bytes_ -= held_by(p);
  *out = recv_buffer(std::move(p.bytes));
  partials_.erase(it);
  return true;
}

std::size_t shm_channel::held_by(const partial_message& p) { return p.bytes.capacity() + kPartialEntryBytes; }

bool shm_channel::append_piece(std::uint32_t msg_id, partial_message& p, const void* data, std::size_t n) {
  if (p.bytes.size() + n > p.bytes.capacity()) {
    // Grown by doubling up to the announced length: what is held follows what came.
    const std::size_t want = std::min(p.length, std::max(p.bytes.size() + n, 2 * p.bytes.capacity()));
    const std::size_t before = held_by(p);
    bool grown = make_room(want - p.bytes.capacity(), &p);
    if (grown) {
      try {
        p.bytes.reserve(want);
      } catch (const std::bad_alloc&) {
        grown = false;
      }
    }
    partial_bytes_ += held_by(p) - before;
    if (!grown) {
      drop_partial(partials_.find(msg_id), "no memory for its pieces");
      return false;
    }
  }
  const auto* bytes = static_cast<const char*>(data);
  p.bytes.insert(p.bytes.end(), bytes, bytes + n);
  return true;
}

bool shm_channel::make_room(std::size_t wanted, const partial_message* keep) {
  const bool new_entry = keep == nullptr;
  while (partial_bytes_ + wanted > kPartialBytesLimit || (new_entry && partials_.size() >= kPartialsLimit)) {
    auto stalest = partials_.end();
    for (auto e = partials_.begin(); e != partials_.end(); ++e) {
      if (&e->second != keep && (stalest == partials_.end() || e->second.last_ms < stalest->second.last_ms)) {
        stalest = e;
      }
    }
    if (stalest == partials_.end()) return false;
    drop_partial(stalest, "over the limit of partial messages");
  }
  return true;
}

void shm_channel::drop_partial(std::unordered_map<std::uint32_t, partial_message>::iterator it, const char* why) {
  if (it == partials_.end()) return;
  const std::int64_t now = steady_ms();
  ++dropped_partials_;
  if (last_drop_line_ms_ < 0 || now - last_drop_line_ms_ >= kDropLinePeriodMs) {
    shm_log(stderr, "recv: message %u on %s dropped (%s); %zu dropped since the last line\n", it->first,
            info_.name.c_str(), why, dropped_partials_);
    last_drop_line_ms_ = now;
    dropped_partials_ = 0;
  }
  partial_bytes_ -= held_by(it->second);
  partials_.erase(it);
}

void shm_channel::expire_partials() {
  const std::int64_t now = steady_ms();
  if (last_expiry_ms_ >= 0 && now - last_expiry_ms_ < 1000) return;
  last_expiry_ms_ = now;
  for (auto it = partials_.begin(); it != partials_.end();) {
    auto next = std::next(it);
    if (now - it->second.last_ms >= kPartialExpiryMs) drop_partial(it, "its pieces stopped coming");
    it = next;
  }
}

void shm_channel::check_ring_repairs() {
  const std::int64_t now = steady_ms();
  if (last_size_check_ms_ < 0 || now - last_size_check_ms_ >= kSizeCheckPeriodMs) {
    last_size_check_ms_ = now;
    ring_handle_.repair_if_shrunk();
  }
  const std::uint32_t repairs = ring_handle_.repairs();
  if (repairs == ring_repairs_) return;
  ring_repairs_ = repairs;
  MarkConstructed(ring_);
  shm_log(stderr, "recv: the ring of %s shrank under this process; grown back empty, its messages are lost\n",
          info_.name.c_str());
}

bool shm_channel::reattach() {
  if (!ring_handle_.detached() && !owners_.detached() && !info_.acc.detached()) return false;
  const std::int64_t now = steady_ms();
  if (last_reattach_ms_ >= 0 && now - last_reattach_ms_ < kReattachPauseMs) return false;
  last_reattach_ms_ = now;
  bool reopened = false;  // those that cannot be grown back yet are tried again after the pause
  for (shm::handle* h : {&info_.acc, &owners_, &ring_handle_}) {
    if (h->detached() && h->reopen()) reopened = true;
  }
  if (!reopened) return false;
  shm_log(stderr, "channel %s: its shared memory could not be grown back and was opened again\n",
          info_.name.c_str());
  ring_layout* ring = static_cast<ring_layout*>(ring_handle_.get());
  const bool moved = ring != ring_;
  if (moved) {
    ring_ = ring;
    ring_repairs_ = ring_handle_.repairs();
    MarkConstructed(ring_);
  }
  if (receiving_) {
    if (!holds_slot()) {
      leave_slot();
      take_receiver_bit(true);
    }
    info_.cc_waiter.broadcast();
  }
  return moved;
}

void shm_channel::idle_upkeep() {
  check_ring_repairs();
  if (!partials_.empty()) expire_partials();
  trim_storage_areas();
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
  if (!receiving_) return {};
  reattach();
  shm_ring ring(ring_);
  // One end for the whole receive: elements that make no message (own ones, pieces) do not
  // extend it however fast writers keep adding them. Without a time-out, one ring's worth.
  const std::int64_t deadline = steady_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  for (std::uint32_t taken = 1;; ++taken) {
    element_copy el;
    if (!wait_for_element(ring, &el, timeout_ms, deadline)) {
      woken_.store(false, std::memory_order_relaxed);
      return {};
    }
    info_.wt_waiter.broadcast();
    recv_buffer out;
    const bool own = info_.acc.valid() && info_.has_conn_id && el.conn_id == info_.conn_id;
    if (!own && take_element(el, &out)) return out;
    if (timeout_ms == 0 ? taken >= kRingElements : steady_ms() >= deadline) return {};
  }
}

bool shm_channel::wait_for_element(shm_ring& ring, element_copy* el, int timeout_ms, std::int64_t deadline) {
  bool got = try_pop(ring, el);
  if (!got) idle_upkeep();  // everything written so far was read
  if (got || timeout_ms == 0) return got;
  for (int i = 0; i < 32 && !got; ++i) {
    platform::shm::YieldThread();
    got = try_pop(ring, el);
  }
  while (!got && !info_.rd_waiter.quitting() && !woken_.load(std::memory_order_acquire)) {
    if (reattach()) ring = shm_ring(ring_);
    std::int64_t left = deadline - steady_ms();
    if (left <= 0) break;
    info_.rd_waiter.wait_while(
        [&] {
          got = try_pop(ring, el);
          return !got && !woken_.load(std::memory_order_acquire);
        },
        static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
  }
  return got;
}

bool shm_channel::try_pop(shm_ring& ring, element_copy* el) {
  for (;;) {
    if (!holds_slot() && !regain_slot()) return false;
    std::uint32_t writer = 0;
    switch (ring.pop(&read_index_, receiver_bit_, el, &writer)) {
      case shm_ring::pop_result::ok:
        stalled_since_ms_ = -1;
        return true;
      case shm_ring::pop_result::skipped:
        continue;
      case shm_ring::pop_result::lapped:
        leave_slot();
        last_reconnect_ms_ = steady_ms();
        take_receiver_bit(true);
        return false;
      case shm_ring::pop_result::unwritten:
        if (!unwritten_seen_ || unwritten_index_ + 1 != read_index_ - 1) {
          shm_log(stderr, "recv: element %u on %s was never written, skipped\n", read_index_ - 1, info_.name.c_str());
        }
        unwritten_seen_ = true;
        unwritten_index_ = read_index_ - 1;
        continue;
      case shm_ring::pop_result::in_progress:
        if (skip_if_abandoned(ring, writer)) continue;
        return false;
      case shm_ring::pop_result::empty:
        return false;
    }
    return false;
  }
}

bool shm_channel::regain_slot() {
  leave_slot();  // dropped as a laggard: give up what the slot still held
  const std::int64_t now = steady_ms();
  if (last_reconnect_ms_ >= 0 && now - last_reconnect_ms_ < kReconnectPauseMs) return false;
  last_reconnect_ms_ = now;
  if (take_receiver_bit(true)) return true;
  if (!told_no_slot_) {
    shm_log(stderr, "recv: receiver lost its place on %s, no receiver slot is free\n", info_.name.c_str());
    told_no_slot_ = true;
  }
  return false;
}

bool shm_channel::skip_if_abandoned(shm_ring& ring, std::uint32_t writer) {
  // Writers are usually just finishing: look at the writer only once it takes long.
  const std::int64_t now = steady_ms();
  if (stalled_since_ms_ < 0 || stalled_index_ != read_index_) {
    stalled_index_ = read_index_;
    stalled_since_ms_ = now;
    stalled_check_ms_ = now;
    return false;
  }
  if (now - stalled_check_ms_ < kWriterCheckMs) return false;
  stalled_check_ms_ = now;
  if (!platform::shm::ProcessAlive(writer)) {
    shm_log(stderr, "recv: skipped element %u on %s, its writer %u died\n", read_index_, info_.name.c_str(), writer);
  } else if (now - stalled_since_ms_ >= current_wait_bounds().abandoned_claim_ms) {
    // A live writer that never finishes the element would hold every later message back.
    shm_log(stderr, "recv: skipped element %u on %s, claimed by process %u for %lld ms\n", read_index_,
            info_.name.c_str(), writer, static_cast<long long>(now - stalled_since_ms_));
  } else {
    return false;
  }
  ring.skip(&read_index_, receiver_bit_);
  stalled_since_ms_ = -1;
  info_.wt_waiter.broadcast();
  return true;
}

}  // namespace ipc
