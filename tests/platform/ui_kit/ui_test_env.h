// Shared set-up of the window-kit tests: an offscreen video driver, a machine of its own, and
// small helpers to compare screenshots.
#pragma once

#include <filesystem>
#include <string>

namespace ui {
class Window;
}

namespace ui_test {

// Call first in main(): selects the offscreen driver and a fresh machine root, starts the kit.
// Returns false when the kit cannot start.
bool StartKit();

// StartKit, then the program's own skin (resource ZIPRES 102) for its windows. Prints why and
// returns false when either fails.
bool StartKitWithProgramSkin();

// Compares two PNG files; true when they have the same size and differ only a little
// (a few pixels of anti-aliasing). `why` tells what differs.
bool SimilarPng(const std::filesystem::path& a, const std::filesystem::path& b, std::string* why);

// Compares a fresh screenshot with the committed reference of that name. With
// PLAYNOOK_UPDATE_REFERENCES=1 the reference is replaced instead.
bool MatchesReference(const std::filesystem::path& screenshot, const std::filesystem::path& reference,
                      std::string* why);

// Takes a screenshot of `window` and expects it to match `reference_dir`/`name`.png; a failure
// names the fresh picture, which is kept.
void ExpectLooksLike(ui::Window& window, const std::filesystem::path& reference_dir, const std::string& name);

}  // namespace ui_test
