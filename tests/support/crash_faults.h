// Faults a crash test's child process makes happen on purpose.
#pragma once

#include <cstdint>

namespace test_support {

// A write through a null structure pointer: the field lies at offset 8 (unlike a plain null
// pointer, the undefined-behaviour sanitizer lets it reach the hardware).
__attribute__((noinline)) inline void WriteThroughNull() {
  volatile std::uintptr_t field = 8;
  *reinterpret_cast<volatile int*>(field) = 1;
}

inline volatile int g_depth_limit = 1 << 30;  // never reached: the stack runs out first

// Recursion with 512 bytes a frame until the stack runs out. Under a sanitizer it stays
// uninstrumented, so it calls nothing but itself: the guard page is hit in Recurse, never inside
// a call into the sanitizer's runtime (whose module the crash would then be reported in).
__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) inline int Recurse(int depth) {
  if (depth > g_depth_limit) return 0;
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  asm volatile("" ::: "memory");
  return Recurse(depth + 1) + pad[0];
}

}  // namespace test_support
