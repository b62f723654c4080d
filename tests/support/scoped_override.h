// A test seam set for one scope: the setter is called with the test's value now and with the
// value to restore when the scope ends, also when an ASSERT returns early, so no later test
// calls into a finished test's captures.
#pragma once

#include <functional>
#include <utility>

namespace test_support {

template <typename T>
class ScopedOverride {
 public:
  // `restore` is what the product uses without the seam (an empty function, its own default).
  ScopedOverride(std::function<void(T)> set, T value, T restore = T{})
      : set_(std::move(set)), restore_(std::move(restore)) {
    set_(std::move(value));
  }
  ~ScopedOverride() { set_(std::move(restore_)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::function<void(T)> set_;
  T restore_;
};

}  // namespace test_support
