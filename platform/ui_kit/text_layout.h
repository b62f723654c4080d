// Line breaking for mixed Chinese and Latin text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// Breaks `text` into lines no wider than `max_width` by `measure` (width of a piece of text).
// Lines may break between any two CJK characters and at spaces; a Latin word stays whole
// unless it alone is too wide; closing punctuation ("，。）" ...) never starts a line and
// opening punctuation ("（“" ...) never ends one. '\n' always breaks.
std::vector<std::wstring> BreakLines(std::wstring_view text, int max_width,
                                     const std::function<int(std::wstring_view)>& measure);

}  // namespace ui
