// The desktop clipboard, through the SDL video subsystem of the window kit (which loads SDL at run
// time: without the kit running there is no clipboard).
#pragma once

#include <string>
#include <string_view>

namespace platform::clipboard {

enum class Failure {
  kNone,
  kNotOpen,   // no video subsystem: the clipboard cannot be opened
  kSetFailed, // the desktop refused the text
};

// Puts UTF-8 text on the clipboard. Must run on the thread that runs the window kit.
Failure SetText(std::string_view utf8, std::string* detail = nullptr);

// The clipboard's text (UTF-8), empty when there is none or it cannot be read.
std::string GetText();

}  // namespace platform::clipboard
