// The folder picker: the zenity dialog (played by this test binary) and injected answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/ui_kit/folder_picker.h"
#include "tests/platform/ui_kit/kit_test_util.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/scoped_env.h"

namespace ui_test {
namespace {

// Always answers with the same fixed path, standing in for a real dialog.
class Answer : public ui::FolderPicker {
 public:
  std::optional<std::wstring> PickFolder(ui::Window*, std::wstring_view) override { return L"D:\\Games"; }
};

TEST(FolderPicker, TestsInjectTheAnswer) {
  ui::SetFolderPicker(std::make_unique<Answer>());
  EXPECT_EQ(ui::GetFolderPicker().PickFolder(nullptr, L""), std::optional<std::wstring>(L"D:\\Games"));
  // Passing nullptr brings back the zenity picker, as the next line checks.
  ui::SetFolderPicker(nullptr);
  EXPECT_NE(dynamic_cast<ui::ZenityFolderPicker*>(&ui::GetFolderPicker()), nullptr);
}

TEST(FolderPicker, ZenityAnswerBecomesAWindowsPath) {
  LoadTestSkin();
  test_support::TempDir dir;
  // The picker runs this test binary as its zenity. main hands an argv starting with
  // "--file-selection" to FakeZenity.
  const std::string self = platform::process::CurrentExeNativePath().string();
  // The directory is created so the native path given as the answer exists.
  const std::filesystem::path games = platform::machine::ToNativePath(L"C:\\Games");
  std::filesystem::create_directories(games);
  const std::string args_file = (dir.path() / "args").string();
  const test_support::ScopedEnv args_env("PN_FAKE_ZENITY_ARGS", args_file.c_str());

  struct Case {
    std::string answer;
    int exit_code;
    std::optional<std::wstring> want;
  } cases[] = {
      {games.string(), 0, L"C:\\Games"},
      {games.string(), 1, std::nullopt},        // cancelled
      {"/proc", 0, std::nullopt},               // on no drive of the machine
      {"", 0, std::nullopt},                    // nothing chosen
  };
  for (const Case& c : cases) {
    // FakeZenity reads these variables afresh in each run, so each case gets its own answer and
    // exit code.
    const test_support::ScopedEnv answer("PN_FAKE_ZENITY_ANSWER", c.answer.c_str());
    const test_support::ScopedEnv exit_code("PN_FAKE_ZENITY_EXIT", std::to_string(c.exit_code).c_str());
    ui::ZenityFolderPicker picker(self);
    // A non-zero exit, a path on no drive of the machine, and an empty answer (nothing printed)
    // all give nullopt.
    EXPECT_EQ(picker.PickFolder(nullptr, L""), c.want) << c.answer << " " << c.exit_code;
  }
  // The arguments file is rewritten on every run, so this checks the last one. An empty title adds
  // no --title.
  EXPECT_EQ(test_support::ReadFile(args_file), "--file-selection\n--directory\n");
}

TEST(FolderPicker, TheLoopGoesOnWhileTheDialogIsOpen) {
  LoadTestSkin();
  test_support::TempDir dir;
  const test_support::ScopedEnv args_env("PN_FAKE_ZENITY_ARGS", (dir.path() / "args").c_str());
  const test_support::ScopedEnv answer("PN_FAKE_ZENITY_ANSWER", "/nowhere");
  const std::filesystem::path release = dir.path() / "release";
  // Held in an optional so the variable can be removed once the dialog has returned. FakeZenity
  // polls for the release file up to 1000 times, 10 ms apart.
  std::optional<test_support::ScopedEnv> wait_for(std::in_place, "PN_FAKE_ZENITY_WAIT_FOR", release.c_str());
  TestWindow owner;
  ASSERT_TRUE(owner.Open());
  // Starts true so the check below proves the click was refused.
  bool click_taken = true;
  // While the dialog is open: a post from another thread arrives, a click on the owner does not;
  // then the dialog is let go.
  std::thread poster([&] {
    ui::PostMessage(owner.handle(), ui::kWmUser + 16, ui::Payload::Make(Tracked(7)));
    // This runs on the loop while the dialog is still open. The click is expected to be refused,
    // and writing the release file then ends FakeZenity's wait.
    ui::PostTask([&] {
      click_taken = owner.Click("a");
      std::ofstream(release).put('x');
    });
  });
  ui::ZenityFolderPicker picker(platform::process::CurrentExeNativePath().string());
  // "/nowhere" lies on no drive, so the answer is nullopt.
  EXPECT_EQ(picker.PickFolder(&owner, L"选择文件夹"), std::nullopt);
  poster.join();
  wait_for.reset();
  EXPECT_EQ(owner.messages, (std::vector<std::pair<unsigned, int>>{{ui::kWmUser + 16, 7}}));
  EXPECT_FALSE(click_taken);
  EXPECT_TRUE(owner.Click("a"));  // the owner takes input again
  // A non-empty title is passed to zenity as --title.
  EXPECT_EQ(test_support::ReadFile(dir.path() / "args"), "--file-selection\n--directory\n--title=选择文件夹\n");
}

}  // namespace
}  // namespace ui_test
