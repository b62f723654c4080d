/*
 * Counts the bytes liblzma and the buffers hold. Each block is allocated with a size header, so
 * Free can subtract the right amount without being told it. The peak rises through a
 * compare-exchange loop, so concurrent threads never lower it.
 */
#include "platform/archive/pn7z/memory_meter.h"

#include <cstdlib>

namespace pn7z {
namespace {

// Each block starts with its size, kept in a header that preserves malloc's alignment.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Alloc(void* opaque, size_t nmemb, size_t size) {
  // Rejects an nmemb * size product that would overflow.
  if (nmemb != 0 && size > SIZE_MAX / nmemb) return nullptr;
  return static_cast<MemoryMeter*>(opaque)->Allocate(nmemb * size);
}

void Release(void* opaque, void* p) { static_cast<MemoryMeter*>(opaque)->Free(p); }

}  // namespace

MemoryMeter::MemoryMeter() {
  allocator_.alloc = Alloc;
  allocator_.free = Release;
  allocator_.opaque = this;
}

void* MemoryMeter::Allocate(size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) return nullptr;
  *reinterpret_cast<size_t*>(block) = size;
  const uint64_t now = current_.fetch_add(size) + size;
  uint64_t peak = peak_.load();
  // A failed exchange reloads `peak`; the loop ends once the peak is at least `now`.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return block + kHeader;
}

void MemoryMeter::Free(void* p) {
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  current_.fetch_sub(*reinterpret_cast<size_t*>(block));
  std::free(block);
}

}  // namespace pn7z
