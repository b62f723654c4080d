#include "src/common/ipc/shm_storage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "src/common/ipc/shm_handle.h"
#include "src/common/ipc/shm_ring.h"

namespace ipc {
namespace {

// An open storage area. `sent` holds the stamp of each chunk this process wrote a message into
// (0: none): while a receiver still has to take one of them the area stays open, since were
// this process its last holder the message would go with it.
struct open_area {
  std::size_t chunk_size = 0;
  std::shared_ptr<shm::handle> handle;
  std::atomic<std::int64_t> last_used_ms{0};
  std::int64_t last_reopen_ms = -1;  // under the table's exclusive lock
  std::atomic<std::uint32_t> sent[kChunksPerArea] = {};
};

// Keyed by native name: an area belongs to the machine root it was opened under (tests change
// the root within one process). Areas that hold nothing of ours are kept only while used lately
// and only up to kAreasKept: another process's elements can name any chunk size.
struct area_table {
  std::shared_mutex mutex;
  std::map<std::string, std::unique_ptr<open_area>> areas;
  std::atomic<std::int64_t> last_trim_ms{0};
};

constexpr std::size_t kAreasKept = 16;
constexpr std::int64_t kAreaIdleMs = 10000;
constexpr std::int64_t kTrimPeriodMs = 1000;
// An area that had to take private pages (its object could not be grown back) is opened again
// at most this often; until then messages of its size go in pieces.
constexpr std::int64_t kReopenPauseMs = 1000;

area_table& Areas() {
  static auto* table = new area_table;
  return *table;
}

constexpr std::size_t kSentKept = 64;

struct sent_table {
  std::mutex mutex;
  sent_chunk latest[kSentKept];
  std::size_t next = 0;  // total noted; latest[next % kSentKept] is overwritten next
  std::set<std::string> names;
};

sent_table& Sent() {
  static auto* table = new sent_table;
  return *table;
}

std::size_t AreaBytes(std::size_t S) { return S * kChunksPerArea + kAreaHeaderBytes; }

std::uint32_t* ChunkMask(std::uint8_t* area, std::size_t S, std::int32_t id);
std::uint32_t* ChunkStamp(std::uint8_t* area, std::size_t S, std::int32_t id);

// Whether a receiver still has to take a message this process wrote into the area.
bool HoldsOurs(open_area& a) {
  const std::size_t S = a.chunk_size;
  auto* base = static_cast<std::uint8_t*>(a.handle->get());
  bool any = false;
  for (std::int32_t id = 0; id < kChunksPerArea; ++id) {
    const std::uint32_t stamp = a.sent[id].load(std::memory_order_acquire);
    if (stamp == 0) continue;
    if (std::atomic_ref<std::uint32_t>(*ChunkStamp(base, S, id)).load(std::memory_order_acquire) == stamp &&
        std::atomic_ref<std::uint32_t>(*ChunkMask(base, S, id)).load(std::memory_order_acquire) != 0) {
      any = true;
    } else {
      std::uint32_t expected = stamp;
      a.sent[id].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);  // taken, or reused by others
    }
  }
  return any;
}

// Closes areas (under the table's exclusive lock) that hold nothing of ours and are not in use
// right now: those idle for long, then the least recently used ones beyond kAreasKept.
void TrimAreas(area_table& t, std::int64_t now) {
  std::vector<std::map<std::string, std::unique_ptr<open_area>>::iterator> closable;
  for (auto it = t.areas.begin(); it != t.areas.end(); ++it) {
    open_area& a = *it->second;
    if (!a.handle || !a.handle->valid() || a.handle.use_count() > 1) continue;
    if (HoldsOurs(a)) continue;
    closable.push_back(it);
  }
  std::sort(closable.begin(), closable.end(), [](const auto& a, const auto& b) {
    return a->second->last_used_ms.load(std::memory_order_relaxed) <
           b->second->last_used_ms.load(std::memory_order_relaxed);
  });
  std::size_t open = t.areas.size();
  for (auto it : closable) {
    const bool idle = now - it->second->last_used_ms.load(std::memory_order_relaxed) >= kAreaIdleMs;
    if (!idle && open <= kAreasKept) break;
    t.areas.erase(it);
    --open;
  }
}

struct area_ref {
  std::shared_ptr<shm::handle> handle;  // keeps it mapped however the table changes meanwhile
  open_area* entry = nullptr;           // valid while `handle` is held
};

// The area of chunk size S, opened when needed; empty when it cannot be opened (with a line).
area_ref Area(std::size_t S) {
  area_table& t = Areas();
  const std::string name = "__CHUNK_INFO__" + std::to_string(S);
  const std::string key = platform::shm::NativeName(name, true);
  const std::int64_t now = steady_ms();
  {
    std::shared_lock<std::shared_mutex> lock(t.mutex);
    auto it = t.areas.find(key);
    if (it != t.areas.end() && it->second->handle && it->second->handle->valid() &&
        !it->second->handle->detached()) {
      it->second->last_used_ms.store(now, std::memory_order_relaxed);
      return {it->second->handle, it->second.get()};
    }
  }
  std::unique_lock<std::shared_mutex> lock(t.mutex);
  auto& slot = t.areas[key];
  if (!slot) {
    slot = std::make_unique<open_area>();
    slot->chunk_size = S;
  }
  slot->last_used_ms.store(now, std::memory_order_relaxed);
  // Kept while it cannot be opened again: its mapping is what grows the object back first.
  const bool left = slot->handle && slot->handle->valid() && slot->handle->detached();
  if (left) {
    if (slot->last_reopen_ms >= 0 && now - slot->last_reopen_ms < kReopenPauseMs) return {};
    slot->last_reopen_ms = now;
  }
  if (!slot->handle || !slot->handle->valid() || left) {
    auto handle = std::make_shared<shm::handle>();
    if (!handle->acquire(name.c_str(), AreaBytes(S), true)) {
      shm_log(stderr, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n",
              static_cast<std::ptrdiff_t>(S));
      if (!left) t.areas.erase(key);
      return {};
    }
    if (handle->size() < AreaBytes(S)) {
      shm_log(stderr, "[chunk_storages] chunk_shm.id_info_.get failed: chunk_size = %zd\n",
              static_cast<std::ptrdiff_t>(S));
      if (!left) t.areas.erase(key);
      return {};
    }
    if (left) {
      shm_log(stderr, "[chunk_storages] area could not be grown back, opened again: chunk_size = %zd\n",
              static_cast<std::ptrdiff_t>(S));
    }
    slot->handle = std::move(handle);
    for (auto& stamp : slot->sent) stamp.store(0, std::memory_order_relaxed);
  }
  area_ref ref{slot->handle, slot.get()};
  TrimAreas(t, now);
  t.last_trim_ms.store(now, std::memory_order_relaxed);
  return ref;
}

// Runs fn(area) with the area of chunk size S mapped.
template <typename Fn>
bool WithArea(std::size_t S, Fn&& fn) {
  area_ref ref = Area(S);
  if (!ref.handle) return false;
  fn(static_cast<std::uint8_t*>(ref.handle->get()));
  return true;
}

std::uint32_t* ChunkMask(std::uint8_t* area, std::size_t S, std::int32_t id) {
  return reinterpret_cast<std::uint32_t*>(area + kAreaHeaderBytes + static_cast<std::size_t>(id) * S);
}

std::uint32_t* ChunkStamp(std::uint8_t* area, std::size_t S, std::int32_t id) {
  return ChunkMask(area, S, id) + 1;
}

std::uint8_t* ChunkData(std::uint8_t* area, std::size_t S, std::int32_t id) {
  return area + kAreaHeaderBytes + static_cast<std::size_t>(id) * S + kChunkHeaderBytes;
}

void BuildFreeList(storage_area* a) {
  bool blank = true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(a);
  for (int i = 0; i < 34; ++i) blank = blank && bytes[i] == 0;
  if (a->ready == 0 && blank) {
    for (int i = 0; i < kChunksPerArea; ++i) a->next[i] = static_cast<std::uint8_t>(i + 1);
    a->head = 0;
  }
  a->ready = 1;
}

// Puts chunk id back on the free list unless it is already there (under the area lock). While
// another process holds the lock past its bound the chunk stays out of the list.
void PushFree(storage_area* a, std::int32_t id, std::size_t S) {
  if (!busy_lock::lock(&a->lock, "storage area")) {
    shm_log(stderr, "[release_storage] chunk not freed: id = %ld, size = %zd\n", static_cast<long>(id),
            static_cast<std::ptrdiff_t>(S));
    return;
  }
  fault(fault_point::storage_locked);
  BuildFreeList(a);
  bool listed = false;
  std::uint8_t cur = a->head;
  for (int steps = 0; cur < kChunksPerArea && steps <= kChunksPerArea; ++steps) {
    if (cur == id) {
      listed = true;
      break;
    }
    cur = a->next[cur];
  }
  if (listed) {
    shm_log(stderr, "[release_storage] chunk is already free: id = %ld, size = %zd\n", static_cast<long>(id),
            static_cast<std::ptrdiff_t>(S));
  } else {
    a->next[id] = a->head <= kChunksPerArea ? a->head : static_cast<std::uint8_t>(kChunksPerArea);
    a->head = static_cast<std::uint8_t>(id);
  }
  busy_lock::unlock(&a->lock);
}

bool ValidId(std::int32_t id, std::size_t size, const char* where) {
  if (id < 0 || id >= kChunksPerArea || size == 0 || size > kMaxMessageBytes) {
    shm_log(stderr, "[%s] id is invalid: id = %ld, size = %zd\n", where, static_cast<long>(id),
            static_cast<std::ptrdiff_t>(size));
    return false;
  }
  return true;
}

}  // namespace

std::size_t chunk_size_for(std::size_t length) { return (length + 7) / 1024 * 1024 + 1024; }

chunk_ref take_chunk(std::size_t length) {
  chunk_ref chunk;
  if (length == 0 || length > kMaxMessageBytes) return chunk;
  const std::size_t S = chunk_size_for(length);
  area_ref ref = Area(S);
  if (!ref.handle) return chunk;
  auto* area = static_cast<std::uint8_t*>(ref.handle->get());
  auto* a = reinterpret_cast<storage_area*>(area);
  std::int32_t id = -1;
  // Held past its bound: no chunk, so the message goes in pieces.
  if (!busy_lock::lock(&a->lock, "storage area")) return chunk;
  fault(fault_point::storage_locked);
  BuildFreeList(a);
  if (a->head < kChunksPerArea) {
    id = a->head;
    std::uint8_t next = a->next[id];
    a->head = next <= kChunksPerArea ? next : static_cast<std::uint8_t>(kChunksPerArea);
    a->next[id] = static_cast<std::uint8_t>(kChunksPerArea);
  }
  busy_lock::unlock(&a->lock);
  if (id < 0) return chunk;
  static std::atomic<std::uint32_t> uses{0};
  static const std::uint32_t pid = platform::shm::CurrentProcessId();
  chunk.id = id;
  chunk.mask = ChunkMask(area, S, id);
  chunk.stamp = pid * 2654435761u + uses.fetch_add(1) + 1;
  if (chunk.stamp == 0) chunk.stamp = 1;
  chunk.data = ChunkData(area, S, id);
  std::atomic_ref<std::uint32_t>(*chunk.mask).store(0, std::memory_order_relaxed);
  std::atomic_ref<std::uint32_t>(*ChunkStamp(area, S, id)).store(chunk.stamp, std::memory_order_release);
  ref.entry->sent[id].store(chunk.stamp, std::memory_order_release);
  platform::shm::TakeOver(chunk.data);  // its previous user may have been another process
  chunk.area = std::move(ref.handle);
  return chunk;
}

std::pair<std::int32_t, void*> acquire_storage(std::size_t length, std::uint32_t receivers) {
  chunk_ref chunk = take_chunk(length);
  if (!chunk.data) return {-1, nullptr};
  std::atomic_ref<std::uint32_t>(*chunk.mask).store(receivers, std::memory_order_release);
  return {chunk.id, chunk.data};
}

bool read_storage(std::int32_t id, std::size_t size, std::uint32_t own_bit, void* out) {
  if (!ValidId(id, size, "find_storage")) return false;
  const std::size_t S = chunk_size_for(size);
  area_ref ref = Area(S);
  if (!ref.handle) return false;
  auto* area = static_cast<std::uint8_t*>(ref.handle->get());
  const std::uint32_t repairs = ref.handle->repairs();
  // The chunk must still wait for this receiver: an area made afresh (its last holder closed
  // it meanwhile) or a chunk handed out again holds somebody else's bytes.
  std::atomic_ref<std::uint32_t> mask(*ChunkMask(area, S, id));
  if (!(mask.load(std::memory_order_acquire) & own_bit)) return false;
  std::memcpy(out, ChunkData(area, S, id), size);
  if (ref.handle->repairs() != repairs) {
    shm_log(stderr, "[find_storage] storage area shrank while read: id = %ld, size = %zd\n", static_cast<long>(id),
            static_cast<std::ptrdiff_t>(size));
    return false;
  }
  return (mask.load(std::memory_order_acquire) & own_bit) != 0;
}

void recycle_storage(std::int32_t id, std::size_t size, std::uint32_t bits) {
  if (!ValidId(id, size, "recycle_storage") || bits == 0) return;
  const std::size_t S = chunk_size_for(size);
  WithArea(S, [&](std::uint8_t* area) {
    std::atomic_ref<std::uint32_t> mask(*ChunkMask(area, S, id));
    std::uint32_t m = mask.load(std::memory_order_acquire);
    unsigned k = 0;
    for (;;) {
      if ((m & bits) == 0) return;  // not held by them (an area made afresh)
      const std::uint32_t next = m & ~bits;
      if (mask.compare_exchange_weak(m, next, std::memory_order_acq_rel)) {
        if (next == 0) PushFree(reinterpret_cast<storage_area*>(area), id, S);
        return;
      }
      backoff_step(k);
    }
  });
}

void release_storage(std::int32_t id, std::size_t size) {
  if (!ValidId(id, size, "release_storage")) return;
  const std::size_t S = chunk_size_for(size);
  WithArea(S, [&](std::uint8_t* area) {
    std::atomic_ref<std::uint32_t>(*ChunkMask(area, S, id)).store(0, std::memory_order_release);
    PushFree(reinterpret_cast<storage_area*>(area), id, S);
  });
}

void clear_message(std::int32_t id, std::int32_t remain, std::uint32_t bits) {
  std::int64_t size = static_cast<std::int64_t>(remain) + static_cast<std::int64_t>(kPieceBytes);
  if (size <= 0) {
    shm_log(stderr, "[clear_message] invalid msg size: %d\n", static_cast<int>(size));
    return;
  }
  recycle_storage(id, static_cast<std::size_t>(size), bits);
}

const std::string* intern_channel_name(const std::string& name) {
  sent_table& t = Sent();
  std::lock_guard<std::mutex> lock(t.mutex);
  return &*t.names.insert(name).first;
}

void note_sent(const sent_chunk& chunk) {
  sent_table& t = Sent();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.latest[t.next++ % kSentKept] = chunk;
}

std::vector<sent_chunk> take_sent_chunks() {
  sent_table& t = Sent();
  std::vector<sent_chunk> chunks;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    const std::size_t count = t.next < kSentKept ? t.next : kSentKept;
    for (std::size_t i = 0; i < count; ++i) chunks.push_back(t.latest[i]);
    t.next = 0;
  }
  std::erase_if(chunks, [](const sent_chunk& c) { return !still_held(c); });
  return chunks;
}

bool still_held(const sent_chunk& chunk) {
  if (chunk.id < 0 || chunk.id >= kChunksPerArea) return false;
  const std::size_t S = chunk_size_for(chunk.length);
  bool held = false;
  WithArea(S, [&](std::uint8_t* area) {
    held = std::atomic_ref<std::uint32_t>(*ChunkStamp(area, S, chunk.id)).load(std::memory_order_acquire) ==
               chunk.stamp &&
           std::atomic_ref<std::uint32_t>(*ChunkMask(area, S, chunk.id)).load(std::memory_order_acquire) != 0;
  });
  return held;
}

void trim_storage_areas() {
  area_table& t = Areas();
  const std::int64_t now = steady_ms();
  std::int64_t last = t.last_trim_ms.load(std::memory_order_relaxed);
  if (now - last < kTrimPeriodMs || !t.last_trim_ms.compare_exchange_strong(last, now)) return;
  std::unique_lock<std::shared_mutex> lock(t.mutex);
  TrimAreas(t, now);
}

std::size_t open_storage_areas() {
  area_table& t = Areas();
  std::shared_lock<std::shared_mutex> lock(t.mutex);
  return t.areas.size();
}

void release_process_storage() {
  {
    sent_table& t = Sent();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.next = 0;
  }
  area_table& t = Areas();
  std::unique_lock<std::shared_mutex> lock(t.mutex);
  t.areas.clear();
}

}  // namespace ipc
