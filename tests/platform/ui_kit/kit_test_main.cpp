// main() of the window-kit tests. Started with "--child <what> ..." it plays the other process
// of the cross-process tests instead.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/ui_kit/automation.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/window_finder.h"
#include "tests/platform/ui_kit/kit_test_util.h"
#include "tests/platform/ui_kit/ui_test_env.h"


namespace {

// The other process: posts or raises a window found by class (or given by handle).
int Child(int argc, char** argv) {
  std::string what = argv[2];
  if (what == "post-by-class" && argc == 5) {
    auto handle = ui::FindWindowByClass(argv[3]);
    if (!handle) return 10;
    return ui::PostMessage(*handle, static_cast<unsigned>(std::atoi(argv[4]))) ? 0 : 11;
  }
  if (what == "activate-by-class" && argc == 4) {
    auto handle = ui::FindWindowByClass(argv[3]);
    if (!handle) return 10;
    return ui::ActivateWindow(*handle) ? 0 : 11;
  }
  if (what == "find" && argc == 4) return ui::FindWindowByClass(argv[3]) ? 0 : 10;
  if (what == "automate" && argc == 5) {
    auto handle = ui::FindWindowByClass(argv[3]);
    if (!handle) return 10;
    const std::optional<std::string> answer = ui::Automate(*handle, argv[4]);
    return !answer ? 20 : *answer == "1" ? 0 : 21;
  }
  return 2;
}

}  // namespace

// Plays zenity for the folder-picker tests: records its arguments, answers from the environment.
int FakeZenity(int argc, char** argv) {
  if (const char* file = std::getenv("PN_FAKE_ZENITY_ARGS")) {
    FILE* f = std::fopen(file, "w");
    for (int i = 1; i < argc && f; ++i) std::fprintf(f, "%s\n", argv[i]);
    if (f) std::fclose(f);
  }
  // Stays open until the test says so.
  if (const char* file = std::getenv("PN_FAKE_ZENITY_WAIT_FOR"))
    for (int i = 0; i < 1000 && access(file, F_OK) != 0; ++i) usleep(10000);
  if (const char* answer = std::getenv("PN_FAKE_ZENITY_ANSWER"); answer && *answer) std::printf("%s\n", answer);
  const char* code = std::getenv("PN_FAKE_ZENITY_EXIT");
  return code ? std::atoi(code) : 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") return Child(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--file-selection") return FakeZenity(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (!ui_test::StartKit()) {
    std::fprintf(stderr, "window kit: %s\n", ui::InitializeError().c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  ui::Shutdown();
  return rc;
}
