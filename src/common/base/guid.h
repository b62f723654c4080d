// Fresh random GUID texts.
#pragma once

#include <string>

namespace base {

// A new random (version 4) GUID as 36 upper-case characters without braces,
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
std::string NewGuidString();

}  // namespace base
