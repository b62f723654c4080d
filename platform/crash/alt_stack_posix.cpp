// Alternate signal stacks on POSIX: sigaltstack with a mapping of its own per thread, with a
// guard page below it so an overflow of the handler itself faults instead of writing past it.
#include "platform/crash/alt_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace platform::crash {
namespace {

// Matches the main thread's stack (crash_catcher_posix.cpp): the handler's back-trace and the
// hand-over need well under this.
constexpr std::size_t kStackSize = 64 * 1024;

std::size_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

AltStack::AltStack() {
  stack_t old{};
  if (::sigaltstack(nullptr, &old) != 0) return;
  const std::size_t page = PageSize();
  const std::size_t size = std::max(kStackSize, static_cast<std::size_t>(MINSIGSTKSZ));
  const std::size_t total = page + (size + page - 1) / page * page;
  void* memory = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  ::mprotect(memory, page, PROT_NONE);  // the guard page: stacks grow down
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(memory) + page;
  ss.ss_size = total - page;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(memory, total);
    return;
  }
  memory_ = memory;
  size_ = total;
  previous_sp_ = old.ss_sp;
  previous_size_ = old.ss_size;
  previous_flags_ = old.ss_flags & SS_DISABLE;
}

AltStack::~AltStack() {
  if (memory_ == nullptr) return;
  stack_t previous{};
  previous.ss_sp = previous_sp_;
  previous.ss_size = previous_size_;
  previous.ss_flags = previous_flags_;
  if (previous_flags_ & SS_DISABLE) {
    previous.ss_sp = nullptr;
    previous.ss_size = 0;
  }
  // Fails only while the handler runs on this stack (the process ends then anyway): the
  // mapping must then stay.
  if (::sigaltstack(&previous, nullptr) == 0) ::munmap(memory_, size_);
}

bool HasAltStack() {
  stack_t ss{};
  return ::sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE) == 0;
}

}  // namespace platform::crash
