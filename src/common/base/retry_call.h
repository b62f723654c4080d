// Repeating an operation that reports success as a bool, with a pause after each failed try.
// Every pause of the foundation's retry loops goes through SleepFor, which tests can replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

// Sleeps until the steady clock has advanced by the duration (or calls the test sleeper).
void SleepFor(std::chrono::milliseconds duration);

// Sleeps like SleepFor but ends early once `stop` holds (asked about every 50 ms; after the test
// sleeper when one is set). True when the whole pause passed without a stop.
bool SleepUnlessStopped(std::chrono::milliseconds duration, const std::function<bool()>& stop);

// Tests: replaces the sleeper (nullptr restores the real one).
void SetSleeperForTesting(std::function<void(std::chrono::milliseconds)> sleeper);

}  // namespace base

// Calls operation up to `tries` times until it returns true, sleeping interval_ms after every
// failed try (the last one too). tries <= 0 never calls it. The operation is released before
// the call returns.
bool RetryCall(std::function<bool()> operation, std::int32_t tries, std::int32_t interval_ms);

// The same, giving up (false) as soon as `stop` holds: no further try and no pause.
bool RetryCall(std::function<bool()> operation, std::int32_t tries, std::int32_t interval_ms,
               const std::function<bool()>& stop);
