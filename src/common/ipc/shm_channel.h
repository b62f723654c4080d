// A channel: a named cross-process broadcast queue of byte messages. Any number of senders,
// at most 32 receivers; a receiver gets every message written after it connected.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/common/ipc/shm_handle.h"
#include "src/common/ipc/shm_ring.h"
#include "src/common/ipc/shm_waiter.h"

namespace ipc {

// Connection data of one channel object.
struct conn_info {
  std::string name;
  std::uint32_t conn_id = 0;
  bool has_conn_id = false;
  waiter cc_waiter;  // connections
  waiter wt_waiter;  // space for writers
  waiter rd_waiter;  // data for readers
  shm::handle acc;   // message-id counter
};

// One received message (owned bytes).
class recv_buffer {
 public:
  recv_buffer() = default;
  explicit recv_buffer(std::vector<char> bytes) : bytes_(std::move(bytes)), has_(true) {}
  bool empty() const { return !has_; }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
  bool has_ = false;
};

class shm_channel {
 public:
  shm_channel(const std::string& name, bool global);
  ~shm_channel();
  shm_channel(const shm_channel&) = delete;
  shm_channel& operator=(const shm_channel&) = delete;

  bool valid() const { return ring_ != nullptr; }
  bool connect(bool as_receiver);
  void disconnect();
  // true when every piece was written. timeout_ms 0: never waits (a full ring is forced).
  bool send(int timeout_ms, const void* data, std::size_t size);
  // Empty on time-out or failure. A receiver that lost its slot takes a new one by itself; while
  // none is free it waits out the time-out.
  recv_buffer recv(int timeout_ms);

  // Ends a receive of another thread early (it returns empty); thread-safe.
  void wake();

  // Frees the receiver slots of processes that died, with the messages they still held.
  void reclaim_dead_receivers();

  std::uint32_t conn_id() const { return info_.conn_id; }
  std::uint32_t receiver_bit() const { return receiver_bit_; }
  std::uint32_t read_index() const { return read_index_; }
  const std::string& name() const { return info_.name; }
  // The ring mapping (tests).
  ring_layout* ring() const { return ring_; }
  // Messages being put together from pieces, and the bytes they hold (tests).
  std::size_t partial_messages() const { return partials_.size(); }
  std::size_t partial_bytes() const { return partial_bytes_; }

  // Bytes all partial messages of one channel may hold together; their number; and how long one
  // is kept once no piece of it came while the receiver had read everything.
  static constexpr std::size_t kPartialBytesLimit = 8u << 20;
  static constexpr std::size_t kPartialsLimit = 1024;
  static constexpr std::int64_t kPartialExpiryMs = 5000;

 private:
  bool push_wait(int timeout_ms, const piece& p);
  bool take_receiver_bit(bool reconnect);
  // Whether this object still holds its receiver slot.
  bool holds_slot();
  // Gives the receiver slot up: the messages it has not read are released first.
  void leave_slot();
  std::uint32_t* owners();
  // Turns one element into a message; empty when more pieces are needed or it is invalid.
  bool take_element(const element_copy& el, recv_buffer* out);
  // The steps of a receive. Waits up to the deadline (not at all for a time-out of 0) for an
  // element; false on time-out, wake-up or quit.
  bool wait_for_element(shm_ring& ring, element_copy* el, int timeout_ms, std::int64_t deadline);
  // One attempt: takes a slot back when this receiver lost its own, skips an element whose
  // writer died; false when there is nothing to read now.
  bool try_pop(shm_ring& ring, element_copy* el);
  // Takes a slot again after this receiver was dropped as a laggard; false while none can be had.
  bool regain_slot();
  // A slow writer's element is waited for; true when it was skipped because its writer died or
  // held it past the abandoned_claim_ms bound.
  bool skip_if_abandoned(shm_ring& ring, std::uint32_t writer);

  // A message sent in pieces, as far as it came: its length, the bytes so far (grown as pieces
  // arrive) and when its last piece came.
  struct partial_message {
    std::size_t length = 0;
    std::vector<char> bytes;
    std::int64_t last_ms = 0;
  };
  // Memory a partial message holds, for the limit.
  static std::size_t held_by(const partial_message& p);
  // Appends a piece; false (the message dropped, with a line) when the limits leave no room.
  bool append_piece(std::uint32_t msg_id, partial_message& p, const void* data, std::size_t n);
  // Drops partial messages, the one that waited longest for its next piece first, until
  // `wanted` more bytes fit (and, for a new message, keep == null, the table has room); `keep`
  // is never dropped. False when even then they do not fit.
  bool make_room(std::size_t wanted, const partial_message* keep);
  void drop_partial(std::unordered_map<std::uint32_t, partial_message>::iterator it, const char* why);
  // Drops partial messages that stopped arriving; run while nothing is left to read.
  void expire_partials();
  // Called as the receiver finds nothing to read: expiry and the closing of unused areas.
  void idle_upkeep();
  // Grows the ring back when another process shrank it, and says so when it was (its
  // contents are then lost).
  void check_ring_repairs();
  // Opens again, at most every kReattachPauseMs, the mappings of this channel that had to take
  // private pages (their object could not be grown back); a receiver then takes a slot in the
  // shared ring again and announces itself. True when ring_ changed.
  bool reattach();

  conn_info info_;
  bool global_;
  shm::handle ring_handle_;
  shm::handle owners_;  // owner process of each receiver slot
  ring_layout* ring_ = nullptr;
  bool receiving_ = false;  // connected as receiver (with or without a slot right now)
  std::uint32_t receiver_bit_ = 0;
  std::uint32_t read_index_ = 0;
  bool sender_ = false;
  const std::string* interned_name_ = nullptr;  // for the record of stored messages sent
  std::int64_t last_reclaim_ms_ = -1;
  std::int64_t last_reconnect_ms_ = -1;
  bool told_no_slot_ = false;
  // An element whose writer has not finished: its index, since when, and when its writer was
  // last looked at.
  std::uint32_t stalled_index_ = 0;
  std::int64_t stalled_since_ms_ = -1;
  std::int64_t stalled_check_ms_ = -1;
  // The last index writers left unwritten (a line is written for the first of a run).
  std::uint32_t unwritten_index_ = 0;
  bool unwritten_seen_ = false;
  std::atomic<bool> woken_{false};
  std::unordered_map<std::uint32_t, partial_message> partials_;
  std::size_t partial_bytes_ = 0;
  std::int64_t last_expiry_ms_ = -1;
  std::size_t dropped_partials_ = 0;
  std::int64_t last_drop_line_ms_ = -1;
  std::uint32_t ring_repairs_ = 0;
  std::int64_t last_size_check_ms_ = -1;
  std::int64_t last_reattach_ms_ = -1;
};

// Closes the objects the process keeps for all channels (connection-id counter, storage
// areas). Stored messages it sent are first given a bounded time to be taken by the receivers
// that are still alive. Channels made afterwards open them again.
void release_process_objects();

}  // namespace ipc
