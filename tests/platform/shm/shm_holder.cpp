// Test helper for the shared-memory tests:
//   shm_holder hold NAME SIZE BYTE MS       open NAME, write BYTE at offset 0, hold it MS ms
//   shm_holder lock-and-die NAME            lock the mutex stored in NAME, then die (SIGKILL)
//   shm_holder init-and-die NAME            start its one-time initialisation, then die
#include <chrono>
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
  return 1;
}
