// Archive entry names as paths below the destination: the one check every extraction path uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pn7z {

// Splits `name` into its components ('/' and '\' both separate; empty and "." components are
// dropped). False when the name is absolute or drive-qualified, has a ".." component or names
// nothing: such an entry would not stay below the destination.
bool SplitEntryName(std::string_view name, std::vector<std::string>* components);

// The first `count` components joined with '/'.
std::string JoinComponents(const std::vector<std::string>& components, size_t count);

}  // namespace pn7z
