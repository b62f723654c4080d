// The ring's protocol, lock-free across processes.
//
// The commit word of an element tells its state: 0 never written; claimed(n, pid) while the
// writer of index n fills it; NOT(n) once written; n + 256 once every receiver read it. A
// writer owns index n by swapping the slot's commit word from a state that frees it for n
// (read, or written a ring earlier and read by every current receiver, or claimed by a writer
// that died) to claimed(n, pid); the write index then moves on, helped along by any writer
// that finds slot n claimed. So an element is only ever claimed once at a time: an element a
// live writer is still filling is never taken, and one whose writer died is taken over.
//
// Since only the claimant of n (or a helper that saw its claim) moves the write index past n,
// a reader whose index r the write index passed finds r's claim in the slot. Two states break
// that rule and are mended so that nothing waits on them for ever: a writer that finds slot n
// claimed a ring earlier by a live writer that holds it past its bound moves the write index
// on without claiming n, and readers step over an index passed whose slot shows an earlier
// index; a slot holding another index's element while the write index stays on it (a stray
// write made it so) is taken as free.
//
// Readers copy an element as a sequence lock: commit (acquire), the ten data words
// (acquire), commit again. A writer swaps the commit word before it stores any data word
// (release), so a reader that saw any of the new words sees the commit word changed and drops
// its copy. Every ordering is carried by atomic operations on the words themselves.
//
// The receiver bits of an element (read_counter bits 0-31) are taken off it exactly once:
// by the receiver that reads it, by the writer that writes over it, or on behalf of a receiver
// that leaves or died. Whoever takes a bit off a stored message clears it from the message's
// chunk, whose receiver mask is set from the same bits.
#include "src/common/ipc/shm_ring.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/shm/sync.h"
#include "src/common/ipc/shm_handle.h"

namespace ipc {
namespace {

constexpr std::uint64_t kEpochMask = 0xFF00000000000000ULL;
constexpr std::uint64_t kCounterMask = 0x00FFFFFF00000000ULL;
constexpr std::uint64_t kCounterOne = 1ULL << 32;
constexpr std::uint64_t kEpochOne = 1ULL << 56;
constexpr int kWords = 10;  // the first 80 bytes of an element
constexpr int kClaimSpins = 128;

template <typename T>
std::atomic_ref<T> A(T& v) {
  return std::atomic_ref<T>(v);
}
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

std::uint32_t Low(std::uint64_t rc) { return static_cast<std::uint32_t>(rc); }
std::uint32_t High(std::uint64_t c) { return static_cast<std::uint32_t>(c >> 32); }
// Commit word of the element written with index n.
std::uint64_t Written(std::uint32_t n) { return ~static_cast<std::uint64_t>(n); }
bool IsWritten(std::uint64_t c) { return High(c) == 0xFFFFFFFFu; }
// Commit word once every receiver read the element with index n: the index that may use the
// slot next, kept in 32 bits so the test still holds when the index wraps.
std::uint64_t Consumed(std::uint32_t n) { return static_cast<std::uint32_t>(n + kRingElements); }
// Commit word while the writer of index n (process `pid`, 1 .. 2^22) fills the element.
std::uint64_t Claimed(std::uint32_t n, std::uint32_t pid) { return (static_cast<std::uint64_t>(pid) << 32) | n; }
bool IsClaimed(std::uint64_t c) { return High(c) != 0 && High(c) != 0xFFFFFFFFu; }
// Whether a commit word belongs to an index after r (a writer a whole ring ahead of r).
bool IsAfter(std::uint64_t c, std::uint32_t r) {
  if (c == 0) return false;
  const std::uint32_t index = IsWritten(c) ? ~Low(c) : IsClaimed(c) ? Low(c) : Low(c) - kRingElements;
  return static_cast<std::int32_t>(index - r) > 0;
}
// The read counter with its counter bumped, as every change of it does.
std::uint64_t Bumped(std::uint64_t rc) { return (rc & ~kCounterMask) | ((rc + kCounterOne) & kCounterMask); }

std::uint32_t Self() {
  static const std::uint32_t pid = platform::shm::CurrentProcessId();
  return pid;
}

std::uint64_t* Words(ring_element& el) { return reinterpret_cast<std::uint64_t*>(&el); }

// The stored message an element names, read from its words (the slot must not change meanwhile).
overwritten_message StoredIn(ring_element& el, std::uint32_t bits) {
  overwritten_message m;
  const std::uint64_t w1 = A(Words(el)[1]).load(std::memory_order_acquire);
  const std::uint64_t w2 = A(Words(el)[2]).load(std::memory_order_acquire);
  m.stored = ((w1 >> 32) & 0xFF) != 0;
  m.remain = static_cast<std::int32_t>(static_cast<std::uint32_t>(w1));
  m.chunk_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(w2));
  m.bits = bits;
  return m;
}

// Whether a write that began at *start (set on the first call) ran past its bound.
bool WriteTooLong(std::int64_t* start, const char* what, std::uint32_t n) {
  const std::int64_t now = steady_ms();
  if (*start < 0) *start = now;
  if (now - *start <= current_wait_bounds().ring_write_ms) return false;
  shm_log(stderr, "%s: gave up at index %u after %lld ms\n", what, n, static_cast<long long>(now - *start));
  return true;
}

}  // namespace

std::uint32_t shm_ring::receivers() const { return A(ring_->receivers).load(std::memory_order_acquire); }
std::uint32_t shm_ring::write_index() const { return A(ring_->write_index).load(std::memory_order_acquire); }

shm_ring::slot shm_ring::classify(std::uint32_t n, std::uint64_t c, std::uint64_t rc, std::uint32_t R,
                                  std::uint64_t E, bool check_writer) const {
  if (c == Written(n) || c == Consumed(n) || (IsClaimed(c) && Low(c) == n)) return slot::taken;
  if (c == 0 || c == Consumed(n - kRingElements)) return slot::free;
  if (c == Written(n - kRingElements)) {
    if ((Low(rc) & R) == 0 || (rc & kEpochMask) != (E & kEpochMask)) return slot::free;
    return slot::unread;
  }
  if (IsClaimed(c) && Low(c) == n - kRingElements) {
    // Its writer has not finished a whole ring later: still at it, or dead. A dead writer's
    // element is free once the receivers it was meant for have skipped it.
    if (!check_writer || platform::shm::ProcessAlive(High(c))) return slot::busy;
    if ((Low(rc) & R) == 0 || (rc & kEpochMask) != (E & kEpochMask)) return slot::free;
    return slot::unread;
  }
  return slot::stale;  // the write index moved on meanwhile
}

bool shm_ring::claim(std::uint32_t n, std::uint64_t c) {
  ring_element& el = ring_->elements[n % kRingElements];
  if (!A(el.commit).compare_exchange_strong(c, Claimed(n, Self()), std::memory_order_acq_rel)) return false;
  std::uint32_t expected = n;
  A(ring_->write_index).compare_exchange_strong(expected, n + 1, std::memory_order_acq_rel);
  return true;
}

void shm_ring::fill(std::uint32_t n, std::uint64_t previous_commit, std::uint64_t seen_rc, std::uint32_t R,
                    std::uint64_t E, const piece& p, overwritten_message* overwritten,
                    forced_write* forced) {
  ring_element& el = ring_->elements[n % kRingElements];
  // Any message the slot held, that of a whole ring earlier or one a stray index left there.
  const bool had_message = IsWritten(previous_commit);
  const bool had_element = had_message || (IsClaimed(previous_commit) && Low(previous_commit) == n - kRingElements);
  std::atomic_ref<std::uint64_t> rc(el.read_counter);
  std::uint64_t old = seen_rc;  // as the claim saw it; the swap below corrects it if it moved
  std::uint32_t keep = R;
  for (;;) {
    // Receivers still on the previous element lose it; a forced write disconnects them.
    const std::uint32_t laggards = forced && had_element ? Low(old) & R : 0;
    keep = R & ~laggards;
    const std::uint64_t next = (E & kEpochMask) | (Bumped(old) & kCounterMask) | keep;
    if (rc.compare_exchange_weak(old, next, std::memory_order_acq_rel)) {
      if (forced) *forced = {laggards, Low(old)};
      break;
    }
  }
  // The bits still on the previous message are taken off it here, with the swap above.
  *overwritten = {};
  if (had_message && Low(old) != 0) *overwritten = StoredIn(el, Low(old));
  fault(fault_point::ring_claimed);

  std::uint64_t words[kWords] = {};
  words[0] = p.conn_id | (static_cast<std::uint64_t>(p.msg_id) << 32);
  words[1] = static_cast<std::uint32_t>(p.remain) | (static_cast<std::uint64_t>(p.storage ? 1 : 0) << 32) |
             (static_cast<std::uint64_t>(p.first ? 1 : 0) << 40);
  if (p.data && p.length) std::memcpy(&words[2], p.data, p.length < kPieceBytes ? p.length : kPieceBytes);
  if (p.chunk_mask) A(*p.chunk_mask).store(keep, std::memory_order_release);
  std::uint64_t* dst = Words(el);
  for (int i = 0; i < kWords; ++i) A(dst[i]).store(words[i], std::memory_order_release);
  A(el.commit).store(Written(n), std::memory_order_release);
}

bool shm_ring::claim_foreign(std::uint32_t n, std::uint64_t c) {
  // Seen between two reads of an unchanged write index, a slot holding another index's element
  // stays so: every writer of the ring claims only the slot of the current index. Nobody
  // writes it free again, so it is taken as free.
  if (write_index() != n || !claim(n, c)) return false;
  shm_log(stderr, "push: element %u held another index's commit 0x%016llx, written over\n", n,
          static_cast<unsigned long long>(c));
  return true;
}

bool shm_ring::push(const piece& p, overwritten_message* overwritten) {
  unsigned k = 0;
  unsigned helped = 0;
  std::int64_t start = -1;
  for (;;) {
    const std::uint64_t E = A(ring_->epoch).load(std::memory_order_acquire);
    const std::uint32_t R = receivers();
    if (R == 0) return false;
    const std::uint32_t n = write_index();
    ring_element& el = ring_->elements[n % kRingElements];
    const std::uint64_t c = A(el.commit).load(std::memory_order_acquire);
    const std::uint64_t rc = A(el.read_counter).load(std::memory_order_acquire);
    switch (classify(n, c, rc, R, E, true)) {
      case slot::taken: {
        std::uint32_t expected = n;  // help the claimant of n move the index on
        A(ring_->write_index).compare_exchange_strong(expected, n + 1, std::memory_order_acq_rel);
        if (++helped >= 1024 && WriteTooLong(&start, "push", n)) return false;
        continue;
      }
      case slot::unread:
      case slot::busy:
        return false;
      case slot::free:
        if (claim(n, c)) {
          fill(n, c, rc, R, E, p, overwritten, nullptr);
          return true;
        }
        break;
      case slot::stale:
        if (claim_foreign(n, c)) {
          fill(n, c, rc, R, E, p, overwritten, nullptr);
          return true;
        }
        break;
    }
    if (k >= 32 && WriteTooLong(&start, "push", n)) return false;
    backoff_step(k);
  }
}

bool shm_ring::force_push(const piece& p, overwritten_message* overwritten) {
  const std::uint64_t E = A(ring_->epoch).fetch_add(kEpochOne, std::memory_order_acq_rel) + kEpochOne;
  unsigned k = 0;
  unsigned helped = 0;
  std::int64_t start = -1;
  std::int64_t busy_since = -1;
  std::uint32_t busy_index = 0;
  for (;;) {
    const std::uint32_t R = receivers();
    if (R == 0) return false;
    const std::uint32_t n = write_index();
    ring_element& el = ring_->elements[n % kRingElements];
    const std::uint64_t c = A(el.commit).load(std::memory_order_acquire);
    const std::uint64_t rc = A(el.read_counter).load(std::memory_order_acquire);
    switch (classify(n, c, rc, R, E, true)) {
      case slot::taken: {
        std::uint32_t expected = n;
        A(ring_->write_index).compare_exchange_strong(expected, n + 1, std::memory_order_acq_rel);
        if (++helped >= 1024 && WriteTooLong(&start, "force_push", n)) return false;
        continue;
      }
      case slot::busy: {
        // Another writer still fills this slot from a ring ago: never write over it. Past the
        // bound this index is left unwritten (readers step over it) and the next one is taken.
        const std::int64_t now = steady_ms();
        if (busy_since < 0 || busy_index != n) {
          busy_since = now;
          busy_index = n;
        }
        if (now - busy_since > current_wait_bounds().claimed_slot_ms) {
          std::uint32_t expected = n;
          if (A(ring_->write_index).compare_exchange_strong(expected, n + 1, std::memory_order_acq_rel)) {
            shm_log(stderr, "force_push: element %u is still being written by process %u, index %u left unwritten\n",
                    n - kRingElements, High(c), n);
          }
          busy_since = -1;
          continue;
        }
        break;
      }
      case slot::free:
      case slot::unread:
        if (claim(n, c)) {
          forced_write forced;
          fill(n, c, rc, R, E, p, overwritten, &forced);
          if (forced.laggards) {
            shm_log(stdout, "force_push: k = %u, cc = %u, rem_cc = %u\n", k, R, forced.rc_bits);
            A(ring_->receivers).fetch_and(~forced.laggards, std::memory_order_acq_rel);
          }
          return (R & ~forced.laggards) != 0;
        }
        break;
      case slot::stale:
        if (claim_foreign(n, c)) {
          fill(n, c, rc, R, E, p, overwritten, nullptr);
          return true;
        }
        break;
    }
    if (k >= 32 && WriteTooLong(&start, "force_push", n)) return false;
    backoff_step(k);
  }
}

shm_ring::pop_result shm_ring::pop(std::uint32_t* read_index, std::uint32_t own_bit, element_copy* out,
                                   std::uint32_t* writer) {
  const std::uint32_t r = *read_index;
  ring_element& el = ring_->elements[r % kRingElements];
  std::atomic_ref<std::uint64_t> commit(el.commit);
  std::uint64_t c = commit.load(std::memory_order_acquire);
  // A writer that has claimed the element is copying some 80 bytes: worth a few pauses.
  for (int spin = 0; spin < kClaimSpins && IsClaimed(c) && Low(c) == r; ++spin) {
    __builtin_ia32_pause();
    c = commit.load(std::memory_order_acquire);
  }
  if (c != Written(r)) {
    // Written over by writers a whole ring ahead: this reader lost its place. A write index
    // behind the read index never comes back to it either.
    const std::int32_t ahead = static_cast<std::int32_t>(write_index() - r);
    if (ahead > static_cast<std::int32_t>(kRingElements) || ahead < 0) return pop_result::lapped;
    // Past index r the element shows r's claim by now, unless writers left r unwritten.
    if (ahead > 0) c = commit.load(std::memory_order_acquire);
    if (IsClaimed(c) && Low(c) == r) {
      if (writer) *writer = High(c);
      return pop_result::in_progress;
    }
    if (c == Consumed(r)) {
      // Read by all its receivers, this one not among them (it connected after the claim).
      *read_index = r + 1;
      return pop_result::skipped;
    }
    if (c != Written(r)) {
      if (ahead > 0 && !IsAfter(c, r)) {
        *read_index = r + 1;
        return pop_result::unwritten;
      }
      return pop_result::empty;
    }
  }
  std::uint64_t words[kWords];
  std::uint64_t* src = Words(el);
  for (int i = 0; i < kWords; ++i) words[i] = A(src[i]).load(std::memory_order_acquire);
  if (commit.load(std::memory_order_relaxed) != Written(r)) return pop_result::lapped;  // torn: written over
  out->conn_id = static_cast<std::uint32_t>(words[0]);
  out->msg_id = static_cast<std::uint32_t>(words[0] >> 32);
  out->remain = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[1]));
  out->storage = static_cast<std::uint8_t>(words[1] >> 32);
  out->first = static_cast<std::uint8_t>(words[1] >> 40);
  std::memcpy(out->data, &words[2], kPieceBytes);
  unsigned k = 0;
  for (;;) {
    std::uint64_t rc = A(el.read_counter).load(std::memory_order_acquire);
    const std::uint64_t now = commit.load(std::memory_order_acquire);
    if (now != Written(r)) {
      if (now != Consumed(r)) return pop_result::lapped;  // a writer took the slot, and this bit with it
      *read_index = r + 1;
      return pop_result::skipped;
    }
    if ((Low(rc) & own_bit) == 0) {
      // Claimed before this receiver connected: not its message.
      *read_index = r + 1;
      return pop_result::skipped;
    }
    const std::uint64_t next = Bumped(rc) & ~static_cast<std::uint64_t>(own_bit);
    if (A(el.read_counter).compare_exchange_weak(rc, next, std::memory_order_acq_rel)) {
      if (Low(next) == 0) {
        std::uint64_t expected = Written(r);
        commit.compare_exchange_strong(expected, Consumed(r), std::memory_order_acq_rel);
      }
      *read_index = r + 1;
      return pop_result::ok;
    }
    backoff_step(k);
  }
}

void shm_ring::skip(std::uint32_t* read_index, std::uint32_t own_bit) {
  const std::uint32_t r = *read_index;
  ring_element& el = ring_->elements[r % kRingElements];
  std::atomic_ref<std::uint64_t> rc(el.read_counter);
  std::uint64_t old = rc.load(std::memory_order_acquire);
  unsigned k = 0;
  for (;;) {
    const std::uint64_t c = A(el.commit).load(std::memory_order_acquire);
    if (!(IsClaimed(c) && Low(c) == r) || (Low(old) & own_bit) == 0) break;
    if (rc.compare_exchange_weak(old, Bumped(old) & ~static_cast<std::uint64_t>(own_bit), std::memory_order_acq_rel)) {
      break;
    }
    backoff_step(k);
  }
  *read_index = r + 1;
}

bool shm_ring::take_bit(std::uint32_t slot_index, std::uint32_t bit, overwritten_message* m) {
  ring_element& el = ring_->elements[slot_index];
  std::atomic_ref<std::uint64_t> commit(el.commit);
  unsigned k = 0;
  for (;;) {
    std::uint64_t rc = A(el.read_counter).load(std::memory_order_acquire);
    if ((Low(rc) & bit) == 0) return false;
    const std::uint64_t c = commit.load(std::memory_order_acquire);
    if (!IsWritten(c)) return false;  // not a finished message
    overwritten_message stored = StoredIn(el, bit);
    if (commit.load(std::memory_order_relaxed) != c) continue;  // written over meanwhile: look again
    const std::uint64_t next = Bumped(rc) & ~static_cast<std::uint64_t>(bit);
    if (A(el.read_counter).compare_exchange_weak(rc, next, std::memory_order_acq_rel)) {
      if (Low(next) == 0) {
        std::uint64_t expected = c;
        commit.compare_exchange_strong(expected, Consumed(~static_cast<std::uint32_t>(c)), std::memory_order_acq_rel);
      }
      *m = stored;
      return true;
    }
    backoff_step(k);
  }
}

}  // namespace ipc
