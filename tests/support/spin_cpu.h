// Busy work for tests that measure processor time.
#pragma once

#include <chrono>
#include <ctime>

namespace test_support {

// Spins until this process has used `cpu` of processor time and at least `wall` has passed: on
// a loaded machine a spin of wall time alone may get next to no processor at all.
inline void SpinCpu(std::chrono::milliseconds cpu, std::chrono::milliseconds wall = std::chrono::milliseconds(0)) {
  auto used_ms = [] { return static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC; };
  const double start = used_ms();
  const auto wall_start = std::chrono::steady_clock::now();
  volatile unsigned long long spin = 0;
  while (used_ms() - start < static_cast<double>(cpu.count()) || std::chrono::steady_clock::now() - wall_start < wall) {
    spin = spin + 1;
  }
}

}  // namespace test_support
