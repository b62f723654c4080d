// libFuzzer target for the archive tool's 7z container reader (built by run_fuzz with clang,
// ASan and UBSan; never part of the normal build).
#include <cstdio>
#include <cstdlib>

#include "tests/platform/archive/fuzz/container_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string wrong = pn7z_fuzz::CheckContainer(data, size, false);
  if (!wrong.empty()) {
    std::fprintf(stderr, "container reader: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
