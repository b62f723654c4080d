// Shared memory in trouble, for tests: growing an object back fails as on a full /dev/shm, and
// whether a process still maps an object shared.
#pragma once

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include "platform/shm/shared_memory.h"
#include "tests/support/scoped_override.h"

namespace test_support {

// For its scope, the next `count` steps that grow a shared-memory object back (or back a page
// of it) fail with ENOSPC; a count below 0 fails them all.
class ScopedShmGrowFailures {
 public:
  explicit ScopedShmGrowFailures(int count) : hook_(platform::shm::SetFaultHook, Armed(count), nullptr) {}

  // How many steps failed so far.
  int failed() const { return failed_.load(); }

 private:
  static platform::shm::FaultHook Armed(int count) {
    left_.store(count);
    failed_.store(0);
    return &Hook;
  }

  static int Hook(platform::shm::Fault) {  // async-signal-safe: atomics only
    int left = left_.load();
    while (left != 0 && !left_.compare_exchange_weak(left, left > 0 ? left - 1 : left)) {
    }
    if (left == 0) return 0;
    failed_.fetch_add(1);
    return ENOSPC;
  }

  static inline std::atomic<int> left_{0};
  static inline std::atomic<int> failed_{0};
  ScopedOverride<platform::shm::FaultHook> hook_;
};

// Whether this process maps the object `native_name` ("/pn....") shared: a "rw-s" line of
// /dev/shm<native_name> in /proc/self/maps. A mapping that went private shows no such line.
inline bool MapsSharedObject(const std::string& native_name) {
  std::ifstream maps("/proc/self/maps");
  const std::string path = "/dev/shm" + native_name;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t perms = line.find(' ');
    if (perms == std::string::npos || line.size() < perms + 5) continue;
    const std::size_t at = line.find(path);
    if (at == std::string::npos) continue;
    const std::size_t end = at + path.size();
    if (end != line.size() && line.compare(end, 10, " (deleted)") != 0) continue;  // another name it begins
    if (line[perms + 4] == 's') return true;
  }
  return false;
}

}  // namespace test_support
