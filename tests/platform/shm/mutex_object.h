#pragma once

#include <cstdint>

#include "platform/shm/sync.h"

// A mutex and a counter in one shared object, as the tests lay them out.
struct MutexObject {
  std::uint32_t init;
  std::uint32_t counter;
  alignas(8) unsigned char mutex[platform::shm::kMutexBytes];
  alignas(8) unsigned char sem[platform::shm::kSemaphoreBytes];
};
