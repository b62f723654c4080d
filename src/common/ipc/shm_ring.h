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
  std::uint8_t reserved[3];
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

// An element as a reader copied it.
struct element_copy {
  std::uint32_t conn_id = 0;
  std::uint32_t msg_id = 0;
  std::int32_t remain = 0;
  std::uint8_t storage = 0;
  std::uint8_t data[kPieceBytes] = {};
};

// A stored message that a forced write overwrote before some receivers read it.
struct overwritten_message {
  bool stored = false;
  std::int32_t chunk_id = -1;
  std::int32_t remain = 0;
  std::uint32_t laggards = 0;
};

class shm_ring {
 public:
  explicit shm_ring(ring_layout* ring) : ring_(ring) {}

  // Writes one element when its slot is free; false when there is no receiver or the ring is
  // full for a current receiver.
  bool push(std::uint32_t conn_id, std::uint32_t msg_id, std::int32_t remain, const void* data,
            std::size_t length, bool storage);
  // Writes one element in any case, disconnecting receivers that have not read the slot's
  // previous message; false only when no receiver is left. *overwritten tells what to free.
  bool force_push(std::uint32_t conn_id, std::uint32_t msg_id, std::int32_t remain, const void* data,
                  std::size_t length, bool storage, overwritten_message* overwritten);

  enum class pop_result { empty, ok, lapped };
  // Reads the element at *read_index for the receiver with `own_bit`.
  pop_result pop(std::uint32_t* read_index, std::uint32_t own_bit, element_copy* out);
  // Whether the element at read_index was claimed by a writer (the write index moved past it).
  bool claimed_beyond(std::uint32_t read_index) const;

  std::uint32_t receivers() const;
  std::uint32_t write_index() const;

 private:
  bool slot_state(std::uint32_t n, std::uint32_t R, std::uint64_t E, std::uint32_t* pending) const;
  void fill(ring_element& el, std::uint32_t n, std::uint32_t R, std::uint64_t E, std::uint32_t conn_id,
            std::uint32_t msg_id, std::int32_t remain, const void* data, std::size_t length, bool storage);

  ring_layout* ring_;
};

}  // namespace ipc
