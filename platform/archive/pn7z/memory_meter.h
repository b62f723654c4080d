// Counts the memory of an extraction's decoders and buffers (liblzma allocates through it), so
// the pool can be held to its budget and the peak reported.
#pragma once

#include <lzma.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pn7z {

class MemoryMeter {
 public:
  MemoryMeter();
  MemoryMeter(const MemoryMeter&) = delete;
  MemoryMeter& operator=(const MemoryMeter&) = delete;

  const lzma_allocator* allocator() const { return &allocator_; }
  void* Allocate(size_t size);
  void Free(void* p);
  uint64_t peak() const { return peak_.load(); }

 private:
  std::atomic<uint64_t> current_{0}, peak_{0};
  lzma_allocator allocator_;
};

// A buffer counted by a meter.
class MeteredBuffer {
 public:
  MeteredBuffer(MemoryMeter& meter, size_t size)
      : meter_(meter), data_(static_cast<uint8_t*>(meter.Allocate(size))), size_(data_ ? size : 0) {}
  ~MeteredBuffer() { meter_.Free(data_); }
  MeteredBuffer(const MeteredBuffer&) = delete;
  MeteredBuffer& operator=(const MeteredBuffer&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MemoryMeter& meter_;
  uint8_t* data_;
  size_t size_;
};

}  // namespace pn7z
