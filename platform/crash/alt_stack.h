// The alternate signal stack of one thread, so that the crash handler (crash_catcher.h) still
// runs when that thread's own stack has run out. A thread has one only while an AltStack made
// on it lives: every thread the installer starts makes one first thing (base::TaskRunner and
// base::Thread do it for their threads) and destroys it before it ends.
#pragma once

#include <cstddef>

namespace platform::crash {

class AltStack {
 public:
  // Gives the calling thread a fresh alternate stack. Nothing happens when the stack cannot be
  // made (the thread then reports no stack overflow, as before).
  AltStack();
  // Restores the stack the thread had before and frees this one. Must run on the same thread.
  ~AltStack();
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

  bool installed() const { return memory_ != nullptr; }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
  // The stack the thread had before: restored on destruction.
  void* previous_sp_ = nullptr;
  std::size_t previous_size_ = 0;
  int previous_flags_ = 0;
};

// Whether the calling thread has an alternate signal stack now.
bool HasAltStack();

}  // namespace platform::crash
