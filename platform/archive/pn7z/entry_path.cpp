/*
 * Turns archive entry names into path components below the destination, refusing names that could
 * leave it, and joins components back with '/'.
 */
#include "platform/archive/pn7z/entry_path.h"

namespace pn7z {

bool SplitEntryName(std::string_view name, std::vector<std::string>* components) {
  components->clear();
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  // The loop runs once past the last separator so the final part is read; "a//b/" yields
  // {"a","b"}.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") components->emplace_back(part);
    start = end + 1;
  }
  return !components->empty();
}

std::string JoinComponents(const std::vector<std::string>& components, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count && i < components.size(); ++i) {
    if (i) joined += '/';
    joined += components[i];
  }
  return joined;
}

}  // namespace pn7z
