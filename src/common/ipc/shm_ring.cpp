#include "src/common/ipc/shm_ring.h"

#include <atomic>
#include <cstring>

#include "src/common/ipc/shm_handle.h"

namespace ipc {
namespace {

constexpr std::uint64_t kEpochMask = 0xFF00000000000000ULL;
constexpr std::uint64_t kCounterMask = 0x00FFFFFF00000000ULL;
constexpr std::uint64_t kCounterOne = 1ULL << 32;
constexpr std::uint64_t kEpochOne = 1ULL << 56;

template <typename T>
std::atomic_ref<T> A(T& v) {
  return std::atomic_ref<T>(v);
}

std::uint32_t Low(std::uint64_t rc) { return static_cast<std::uint32_t>(rc); }
// Commit word of an element written with index n.
std::uint64_t Written(std::uint32_t n) { return ~static_cast<std::uint64_t>(n); }
// Commit word once every receiver read the element with index n: the index that may use the
// slot next, kept in 32 bits so the test still holds when the index wraps.
std::uint64_t Consumed(std::uint32_t n) { return static_cast<std::uint32_t>(n + kRingElements); }

// The first 80 bytes of an element as ten 64-bit words, read and written atomically (relaxed)
// so that a reader racing a forced writer sees torn data at worst, which it then discards.
std::uint64_t* Words(ring_element& el) { return reinterpret_cast<std::uint64_t*>(&el); }
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

}  // namespace

std::uint32_t shm_ring::receivers() const { return A(ring_->receivers).load(std::memory_order_acquire); }
std::uint32_t shm_ring::write_index() const { return A(ring_->write_index).load(std::memory_order_acquire); }

bool shm_ring::slot_state(std::uint32_t n, std::uint32_t R, std::uint64_t E, std::uint32_t* pending) const {
  ring_element& el = ring_->elements[n % kRingElements];
  std::uint64_t c = A(el.commit).load(std::memory_order_acquire);
  std::uint64_t rc = A(el.read_counter).load(std::memory_order_acquire);
  *pending = 0;
  if (c == 0 || c == Consumed(n - kRingElements)) return true;
  if (c == Written(n - kRingElements)) {
    std::uint32_t unread = Low(rc) & R;
    if (unread == 0 || (rc & kEpochMask) != (E & kEpochMask)) return true;
    *pending = unread;
    return false;
  }
  // Claimed in an earlier cycle and never committed (the writer died): the slot is free.
  return true;
}

void shm_ring::fill(ring_element& el, std::uint32_t n, std::uint32_t R, std::uint64_t E, std::uint32_t conn_id,
                    std::uint32_t msg_id, std::int32_t remain, const void* data, std::size_t length,
                    bool storage) {
  std::uint64_t rc = A(el.read_counter).load(std::memory_order_relaxed);
  std::uint64_t next = (E & kEpochMask) | ((rc + kCounterOne) & kCounterMask) | R;
  A(el.read_counter).store(next, std::memory_order_relaxed);
  fault(fault_point::ring_claimed);
  std::uint64_t words[10] = {};
  words[0] = conn_id | (static_cast<std::uint64_t>(msg_id) << 32);
  words[1] = static_cast<std::uint32_t>(remain) | (static_cast<std::uint64_t>(storage ? 1 : 0) << 32);
  if (data && length) std::memcpy(&words[2], data, length < kPieceBytes ? length : kPieceBytes);
  std::uint64_t* dst = Words(el);
  for (int i = 0; i < 10; ++i) A(dst[i]).store(words[i], std::memory_order_relaxed);
  A(el.commit).store(Written(n), std::memory_order_release);
}

bool shm_ring::push(std::uint32_t conn_id, std::uint32_t msg_id, std::int32_t remain, const void* data,
                    std::size_t length, bool storage) {
  const std::uint64_t E = A(ring_->epoch).load(std::memory_order_acquire);
  unsigned k = 0;
  for (;;) {
    std::uint32_t R = receivers();
    if (R == 0) return false;
    std::uint32_t n = write_index();
    std::uint32_t pending = 0;
    if (!slot_state(n, R, E, &pending)) return false;
    // Owning index n is owning its slot; a concurrent writer moves on to the next one.
    if (A(ring_->write_index).compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      fill(ring_->elements[n % kRingElements], n, R, E, conn_id, msg_id, remain, data, length, storage);
      return true;
    }
    backoff_step(k);
  }
}

bool shm_ring::force_push(std::uint32_t conn_id, std::uint32_t msg_id, std::int32_t remain, const void* data,
                          std::size_t length, bool storage, overwritten_message* overwritten) {
  const std::uint64_t E = A(ring_->epoch).fetch_add(kEpochOne, std::memory_order_acq_rel) + kEpochOne;
  unsigned k = 0;
  for (;;) {
    std::uint32_t R = receivers();
    if (R == 0) return false;
    std::uint32_t n = write_index();
    ring_element& el = ring_->elements[n % kRingElements];
    std::uint64_t c = A(el.commit).load(std::memory_order_acquire);
    std::uint32_t laggards = 0;
    if (c == Written(n - kRingElements)) {
      laggards = Low(A(el.read_counter).load(std::memory_order_acquire)) & R;
      if (laggards) {
        shm_log(stdout, "force_push: k = %u, cc = %u, rem_cc = %u\n", k, R, laggards);
        R = A(ring_->receivers).fetch_and(~laggards, std::memory_order_acq_rel) & ~laggards;
        if (R == 0) return false;
      }
    }
    std::uint32_t expected = n;
    if (A(ring_->write_index).compare_exchange_weak(expected, n + 1, std::memory_order_acq_rel)) {
      if (overwritten) {
        *overwritten = {};
        if (c == Written(n - kRingElements)) {
          std::uint64_t w1 = A(Words(el)[1]).load(std::memory_order_relaxed);
          overwritten->stored = ((w1 >> 32) & 0xFF) != 0;
          overwritten->remain = static_cast<std::int32_t>(static_cast<std::uint32_t>(w1));
          std::int32_t id = 0;
          std::uint64_t w2 = A(Words(el)[2]).load(std::memory_order_relaxed);
          std::memcpy(&id, &w2, sizeof(id));
          overwritten->chunk_id = id;
          overwritten->laggards = laggards;
        }
      }
      fill(el, n, R, E, conn_id, msg_id, remain, data, length, storage);
      return true;
    }
    backoff_step(k);
  }
}

bool shm_ring::claimed_beyond(std::uint32_t read_index) const {
  return static_cast<std::int32_t>(write_index() - read_index) > 0;
}

shm_ring::pop_result shm_ring::pop(std::uint32_t* read_index, std::uint32_t own_bit, element_copy* out) {
  const std::uint32_t r = *read_index;
  ring_element& el = ring_->elements[r % kRingElements];
  if (A(el.commit).load(std::memory_order_acquire) != Written(r)) {
    // Written over by writers a whole ring ahead: this reader lost its place.
    if (static_cast<std::int32_t>(write_index() - r) > static_cast<std::int32_t>(kRingElements)) {
      return pop_result::lapped;
    }
    return pop_result::empty;
  }
  std::uint64_t words[10];
  std::uint64_t* src = Words(el);
  for (int i = 0; i < 10; ++i) words[i] = A(src[i]).load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (A(el.commit).load(std::memory_order_relaxed) != Written(r)) return pop_result::lapped;
  out->conn_id = static_cast<std::uint32_t>(words[0]);
  out->msg_id = static_cast<std::uint32_t>(words[0] >> 32);
  out->remain = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[1]));
  out->storage = static_cast<std::uint8_t>(words[1] >> 32);
  std::memcpy(out->data, &words[2], kPieceBytes);
  *read_index = r + 1;
  unsigned k = 0;
  for (;;) {
    std::uint64_t rc = A(el.read_counter).load(std::memory_order_acquire);
    if (A(el.commit).load(std::memory_order_acquire) != Written(r)) break;  // already reused
    std::uint64_t next = (rc & ~kCounterMask) | ((rc + kCounterOne) & kCounterMask);
    next &= ~static_cast<std::uint64_t>(own_bit);
    if (A(el.read_counter).compare_exchange_weak(rc, next, std::memory_order_acq_rel)) {
      if (Low(next) == 0) {
        std::uint64_t expected = Written(r);
        A(el.commit).compare_exchange_strong(expected, Consumed(r), std::memory_order_acq_rel);
      }
      break;
    }
    backoff_step(k);
  }
  return pop_result::ok;
}

}  // namespace ipc
