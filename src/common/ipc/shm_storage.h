// Storage areas for long messages: per chunk size S one Global mapping "__CHUNK_INFO__<S>"
// holding a free list and 32 chunks of S bytes. A process keeps an area open while a message it
// stored there waits for a receiver, and otherwise only while it uses it. A chunk starts with the receiver mask of its
// message (4 bytes) and a stamp of its current use (4 bytes), then the message bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ipc {

inline constexpr std::int32_t kChunksPerArea = 32;
inline constexpr std::size_t kAreaHeaderBytes = 40;
inline constexpr std::size_t kChunkHeaderBytes = 8;

struct storage_area {
  std::uint8_t next[kChunksPerArea];
  std::uint8_t head;
  std::uint8_t ready;
  std::uint8_t reserved[2];
  std::uint32_t lock;
};
static_assert(sizeof(storage_area) == kAreaHeaderBytes);

// Chunk size of a message of `length` bytes: length + 8 rounded up to a multiple of 1024.
std::size_t chunk_size_for(std::size_t length);

// A chunk taken for a message about to be sent.
struct chunk_ref {
  std::int32_t id = -1;
  void* data = nullptr;           // the message bytes
  std::uint32_t* mask = nullptr;  // receivers that still have to take it
  std::uint32_t stamp = 0;        // tells this use of the chunk from later ones
  std::shared_ptr<void> area;     // keeps the area mapped while the chunk is written
};

// Takes a free chunk for a message of `length` bytes, held by nobody yet (the ring sets its
// mask with the element that names it). id -1 when none is free, the area cannot be opened, or
// its lock stays held past its bound.
chunk_ref take_chunk(std::size_t length);

// Takes a free chunk and marks it as held by the receivers `receivers`. (-1, nullptr) when
// none is free or the area cannot be opened.
std::pair<std::int32_t, void*> acquire_storage(std::size_t length, std::uint32_t receivers);

// Copies a stored message of `size` bytes out of chunk `id` for the receiver `own_bit`; false
// for an id or a size out of range (with a line), an area that cannot be opened, or a chunk
// that no longer waits for this receiver.
bool read_storage(std::int32_t id, std::size_t size, std::uint32_t own_bit, void* out);

// The receivers `bits` are done with the chunk (read it, or were taken off its message); the
// change that leaves nobody returns it to the free list.
void recycle_storage(std::int32_t id, std::size_t size, std::uint32_t bits);

// Returns a chunk to its free list at once (a message that could not be written).
void release_storage(std::int32_t id, std::size_t size);

// The receivers `bits` were taken off a stored message of `remain` + 64 bytes without reading
// it (its element was written over, or they left): they no longer hold its chunk.
void clear_message(std::int32_t id, std::int32_t remain, std::uint32_t bits);

// A stored message this process sent on a channel.
struct sent_chunk {
  std::size_t length = 0;
  std::int32_t id = -1;
  std::uint32_t stamp = 0;
  const std::string* channel = nullptr;  // from intern_channel_name
  bool global = true;
};
// The process's one copy of a channel name (kept until the process ends).
const std::string* intern_channel_name(const std::string& name);
// Remembers the latest stored messages sent (a bounded number: older ones are long taken).
void note_sent(const sent_chunk& chunk);
// The remembered messages that some receiver still has to take, handed over to the caller.
std::vector<sent_chunk> take_sent_chunks();
// Whether a receiver still has to take that message.
bool still_held(const sent_chunk& chunk);

// Closes the storage areas that hold no message of this process still to be taken and were not
// used lately (at most once a second; receivers call it as they wait). Areas are also closed,
// least recently used first, when more than a few are open.
void trim_storage_areas();
// Storage areas this process holds open (tests).
std::size_t open_storage_areas();

// Closes the storage areas this process holds (at shutdown).
void release_process_storage();

}  // namespace ipc
