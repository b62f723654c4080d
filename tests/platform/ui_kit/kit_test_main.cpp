// main() of the window-kit tests. Started with "--child <what> ..." it plays the other process
// of the cross-process tests instead.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/window_finder.h"
#include "tests/platform/ui_kit/kit_test_util.h"
#include "tests/platform/ui_kit/test_skin.h"
#include "tests/platform/ui_kit/ui_test_env.h"

namespace ui_test {

std::atomic<int> Tracked::live{0};

void LoadTestSkin() {
  const std::string test_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="200,100" caption="0,0,0,20">
  <Font id="0" name="x" size="14" default="true"/>
  <VerticalLayout name="root" bkcolor="#ff000000">
    <HorizontalLayout name="row" padding="0,10,0,0" height="30">
      <Button name="a" width="50" padding="5,0,0,0" text="甲"/>
      <Label name="b"/>
      <Button name="c" width="40" padding="0,0,5,0"/>
      <Button name="f" float="true" pos="150,0,170,20" bkcolor="#ff00ff00"/>
    </HorizontalLayout>
    <Label name="text_label" height="20" text="红红红红" textcolor="0x00FF0000"/>
    <Option name="opt" width="16" height="16"/>
    <Button name="disabled_btn" height="10" enabled="false"/>
    <Label name="rest" bkimage="img/blue.png"/>
  </VerticalLayout>
</Window>)";
  const std::string dialog_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="120,60">
  <Font id="1" name="x" size="12"/>
  <HorizontalLayout>
    <Button name="ok" width="50"/>
    <Button name="cancel" width="50"/>
  </HorizontalLayout>
</Window>)";
  const std::string bad_xml = R"(<Window size="10,10"><VerticalLayout colour="red"/></Window>)";
  std::string zip = MakeZip({{"test.xml", test_xml},
                             {"dialog.xml", dialog_xml},
                             {"bad.xml", bad_xml},
                             {"img/blue.png", MakePng(4, 4, 0xFF0000FFu)}});
  ASSERT_TRUE(ui::LoadSkinArchive(std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size())));
}

}  // namespace ui_test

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
  if (const char* ms = std::getenv("PN_FAKE_ZENITY_SLEEP_MS")) usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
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
