// Test helper for the shared-memory tests:
//   shm_holder hold NAME SIZE BYTE MS       open NAME, write BYTE at offset 0, hold it MS ms
//   shm_holder lock-and-die NAME            lock the mutex stored in NAME, then die (SIGKILL)
//   shm_holder init-and-die NAME            start its one-time initialisation, then die
//   shm_holder map-and-bus NAME             map NAME, then fault on a page outside every mapping
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "tests/platform/shm/mutex_object.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  platform::shm::SharedMemory mem;
  if (cmd == "hold" && argc == 6) {
    if (!mem.Open(argv[2], std::stoul(argv[3]), true)) return 3;
    static_cast<unsigned char*>(mem.data())[0] = static_cast<unsigned char>(std::stoi(argv[4]));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[5])));
    return 0;
  }
  if (cmd == "lock-and-die") {
    if (!mem.Open(argv[2], sizeof(MutexObject), true)) return 3;
    auto* obj = static_cast<MutexObject*>(mem.data());
    platform::shm::InitOnce(&obj->init, [obj] { platform::shm::MutexInit(obj->mutex); });
    if (platform::shm::MutexLock(obj->mutex) != platform::shm::LockResult::kLocked) return 4;
    platform::process::TerminateProcessById(platform::process::CurrentProcessId());
  }
  if (cmd == "init-and-die") {
    if (!mem.Open(argv[2], sizeof(MutexObject), true)) return 3;
    auto* obj = static_cast<MutexObject*>(mem.data());
    platform::shm::InitOnce(&obj->init,
                            [] { platform::process::TerminateProcessById(platform::process::CurrentProcessId()); });
  }
  if (cmd == "map-and-bus") {
    if (!mem.Open(argv[2], 64, true)) return 3;
    // A file mapping past the file's end: the kernel's SIGBUS, not in a shared-memory object.
    FILE* f = std::tmpfile();
    if (!f) return 4;
    void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(f), 0);
    if (p == MAP_FAILED) return 5;
    return *static_cast<volatile unsigned char*>(p);
  }
  return 1;
}
