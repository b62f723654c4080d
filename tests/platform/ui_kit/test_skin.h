// A small skin made at test time: zip archives written with libarchive into memory.
#pragma once

#include <map>
#include <string>

namespace ui_test {

// A zip archive holding the given members (name -> bytes).
std::string MakeZip(const std::map<std::string, std::string>& members);

// A PNG of w x h pixels filled with one ARGB colour.
std::string MakePng(int w, int h, unsigned argb);

}  // namespace ui_test
