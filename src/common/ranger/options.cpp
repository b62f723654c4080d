#include "src/common/ranger/options.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace ranger {

void OutputVerbose(const Options* options, const char* format, ...) {
  if (options == nullptr || !options->verbose_functor) return;
  std::vector<char> buffer(1024);
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < buffer.size()) {
      options->verbose_functor(std::string(buffer.data(), static_cast<size_t>(n)));
      return;
    }
    buffer.resize(static_cast<size_t>(n) + 1);
  }
}

}  // namespace ranger
