#include <fstream>
#include <iterator>
#include <string>

#include "platform/cmdline/option_parser.h"
#include "platform/text/text.h"

namespace platform::cmdline {

// /proc/self/cmdline: the arguments, each ended by a NUL. Readable during static
// initialisation, before main receives argv.
std::vector<std::wstring> CurrentProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::wstring> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(platform::text::Utf8ToWide(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

}  // namespace platform::cmdline
