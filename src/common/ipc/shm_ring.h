// The broadcast ring of a channel: 256 elements of 96 bytes in one shared mapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipc {

inline constexpr std::size_t kRingBytes = 0x6100;
inline constexpr std::uint32_t kRingElements = 256;
inline constexpr std::size_t kPieceBytes = 64;
// Longest message a channel carries.
inline constexpr std::size_t kMaxMessageBytes = 1u << 20;

struct ring_element {
  std::uint32_t conn_id;
  std::uint32_t msg_id;
  std::int32_t remain;
  std::uint8_t storage;
  std::uint8_t first;  // 1 on the first piece of a message sent in several pieces
  std::uint8_t reserved[2];
  std::uint8_t data[kPieceBytes];
  std::uint64_t read_counter;
  std::uint64_t commit;
};

struct ring_layout {
  std::uint32_t receivers;
  std::uint32_t init_lock;
  std::uint8_t constructed;
  std::uint8_t reserved0[55];
  std::uint32_t write_index;
  std::uint8_t reserved1[60];
  std::uint64_t epoch;
  std::uint8_t reserved2[56];
  ring_element elements[kRingElements];
  std::uint8_t reserved3[64];
};

static_assert(sizeof(ring_element) == 96);
static_assert(offsetof(ring_element, read_counter) == 80 && offsetof(ring_element, commit) == 88);
static_assert(offsetof(ring_layout, write_index) == 64 && offsetof(ring_layout, epoch) == 128);
static_assert(offsetof(ring_layout, elements) == 192 && sizeof(ring_layout) == kRingBytes);

// What one element carries.
struct piece {
  std::uint32_t conn_id = 0;
  std::uint32_t msg_id = 0;
  std::int32_t remain = 0;
  const void* data = nullptr;
  std::size_t length = 0;
  bool storage = false;
  bool first = false;
  // The receiver mask of the storage chunk a stored message names: set to the element's
  // receivers before the element is committed, so chunk and element always agree.
  std::uint32_t* chunk_mask = nullptr;
};

// An element as a reader copied it.
struct element_copy {
  std::uint32_t conn_id = 0;
  std::uint32_t msg_id = 0;
  std::int32_t remain = 0;
  std::uint8_t storage = 0;
  std::uint8_t first = 0;
  std::uint8_t data[kPieceBytes] = {};
};

// Receivers taken off a stored message that they will never read (its element was written
// over, or they left): their bits are to be cleared from its chunk.
struct overwritten_message {
  bool stored = false;
  std::int32_t chunk_id = -1;
  std::int32_t remain = 0;
  std::uint32_t bits = 0;
};

class shm_ring {
 public:
  explicit shm_ring(ring_layout* ring) : ring_(ring) {}

  // Writes one element when its slot is free; false when there is no receiver, or when the
  // slot holds a message a current receiver has not read or an element another writer is
  // still writing. *overwritten tells what an earlier message left to free. A slot that holds
  // an element of another index while the write index stays on it (no writer leaves it so) is
  // written over with a line. Gives up with a line after the ring_write_ms bound.
  bool push(const piece& p, overwritten_message* overwritten);
  // Writes one element, disconnecting receivers that have not read the slot's previous
  // message. Never writes over an element another live writer is still writing: waits for it
  // up to the claimed_slot_ms bound, then leaves that index unwritten (with a line) and takes
  // the next. False when no receiver is left, or after the ring_write_ms bound.
  bool force_push(const piece& p, overwritten_message* overwritten);

  enum class pop_result {
    empty,        // nothing written at the read index yet
    in_progress,  // claimed by a writer that has not finished; *writer tells which process
    ok,           // *out holds the element; the read index moved on
    skipped,      // the element was not written for this receiver; the read index moved on
    lapped,       // the element was written over before this receiver read it, or the write
                  // index is behind the read index
    unwritten,    // writers went past the index without writing it; the read index moved on
  };
  pop_result pop(std::uint32_t* read_index, std::uint32_t own_bit, element_copy* out, std::uint32_t* writer);
  // Moves past the element at *read_index, whose writer died before finishing it, taking
  // this receiver off it so writers may use its slot again.
  void skip(std::uint32_t* read_index, std::uint32_t own_bit);

  // Takes `bit` off every element that still waits for it: a receiver that leaves, or one
  // that died. Calls release(message) for each stored message it held.
  template <typename Release>
  void release_receiver(std::uint32_t bit, Release&& release) {
    for (std::uint32_t i = 0; i < kRingElements; ++i) {
      overwritten_message m;
      if (take_bit(i, bit, &m) && m.stored) release(m);
    }
  }

  std::uint32_t receivers() const;
  std::uint32_t write_index() const;

 private:
  enum class slot { free, unread, busy, taken, stale };
  slot classify(std::uint32_t n, std::uint64_t c, std::uint64_t rc, std::uint32_t R, std::uint64_t E,
                bool check_writer) const;
  // Claims index n by its commit word (c → claimed); true when this writer owns it now.
  bool claim(std::uint32_t n, std::uint64_t c);
  // Claims index n whose slot holds the element of another index, once the write index is
  // seen to stay on it.
  bool claim_foreign(std::uint32_t n, std::uint64_t c);
  // What a forced write found on the element it wrote over.
  struct forced_write {
    std::uint32_t laggards = 0;  // receivers still on the previous element: disconnected
    std::uint32_t rc_bits = 0;   // the element's receiver bits (read_counter bits 0-31)
  };
  // Writes the claimed element n and commits it. With `forced`, receivers still on the
  // previous element lose it (see forced_write).
  void fill(std::uint32_t n, std::uint64_t previous_commit, std::uint64_t seen_rc, std::uint32_t R, std::uint64_t E,
            const piece& p, overwritten_message* overwritten, forced_write* forced);
  bool take_bit(std::uint32_t slot_index, std::uint32_t bit, overwritten_message* m);

  ring_layout* ring_;
};

}  // namespace ipc
