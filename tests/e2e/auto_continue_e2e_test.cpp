// A start with the auto-continue option, as the launcher makes it at logon: the task left by an
// earlier run supplies the install source, is removed at once and reported; a task that cannot
// be taken aborts the continuation with its event.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using nlohmann::json;

constexpr wchar_t kTaskPath[] = L"C:\\PlaynookData\\continue_install_task\\task.json";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kParam =
    R"({"app_id":"com.morvane.continued","app_type":0,"channel_id":1000282146,"install_mode":2,"pullup_type":0})";

const fs::path& Data() { return e2e::DataFolder("good"); }

bool RunValueExists() {
  reg::Key key;
  if (reg::OpenKey(reg::Root::kCurrentUser, kRunKey, reg::kKeyRead, &key) != reg::Status::kSuccess) return false;
  std::wstring value;
  return key.ReadString(L"CobbletInstaller", &value) == reg::Status::kSuccess;
}

// Plants the task file (and the Run value that started this run) before the installer starts.
std::function<void()> Plant(const std::string& task_text, fs::path* task_file) {
  return [task_text, task_file] {
    reg::Key key;
    ASSERT_EQ(reg::CreateKey(reg::Root::kCurrentUser, kRunKey, reg::kKeyWrite, &key), reg::Status::kSuccess);
    ASSERT_EQ(key.SetString(L"CobbletInstaller", L"\"launcher\" --auto-continue-install \"1\""), reg::Status::kSuccess);
    *task_file = platform::machine::ToNativePath(kTaskPath);
    fs::create_directories(task_file->parent_path());
    test_support::WriteFile(*task_file, task_text);
  };
}

TEST(AutoContinueE2E, TaskReadBackByTheNextStartContinuesTheInstall) {
  fs::path task_file;
  const std::string task =
      json{{"count", 1}, {"installer_param", kParam}, {"display_name", ""}, {"timestamp", 0}}.dump();
  e2e::Harness h(Data(), json::array(), Plant(task, &task_file));
  ASSERT_EQ(h.RunInstaller(nullptr, std::chrono::seconds(120), {"--auto-continue-install", "1"}), 0) << h.Log();
  // The source came from the task, not from the backend.
  for (const std::string& path : h.BackendPaths()) EXPECT_EQ(path.find("zudavo_get_install_source"), std::string::npos);
  EXPECT_NE(h.Log().find("\"app_id\":\"com.morvane.continued\""), std::string::npos) << h.Log();
  // Taken and removed at once, with the Run value.
  EXPECT_FALSE(fs::exists(fs::symlink_status(task_file)));
  EXPECT_FALSE(RunValueExists());
  const json read = {{"action", "3"}, {"result", "1"}, {"count", "1"}, {"pkgname", "com.morvane.continued"}};
  EXPECT_TRUE(h.WaitForEvent("auto_continue_install", read)) << h.Log();
  const json removed = {{"action", "1"}, {"result", "0"}, {"count", "1"}, {"extra_code", "0"}};
  EXPECT_TRUE(h.WaitForEvent("auto_continue_install", removed)) << h.Log();
  // The install went on to its end (the store SDK peer saw the product installed).
  const auto words = h.StatusWords();
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back(), "Installed");
}

// Tasks the continued start must not take: each aborts with action 5.
struct AbortCase {
  const char* name;
  std::string text;
  const char* count;  // the count the abort event carries
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class AutoContinueAbort : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AutoContinueAbort, AbortsWithItsEvent) {
  fs::path task_file;
  e2e::Harness h(Data(), json::array(), Plant(GetParam().text, &task_file));
  if (GetParam().text.empty()) {
    fs::remove(task_file);
  }
  h.RunInstaller(nullptr, std::chrono::seconds(120), {"--auto-continue-install", "1"});
  EXPECT_NE(h.Log().find("auto continue install but not find task info. abort!!"), std::string::npos) << h.Log();
  EXPECT_TRUE(h.WaitForEvent("auto_continue_install", {{"action", "5"}, {"result", "0"}, {"count", GetParam().count}}))
      << h.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoContinueAbort,
    ::testing::Values(
        AbortCase{"missing", "", "0"},
        AbortCase{"damaged", R"({"count":1,"installer_param":)", "0"},
        AbortCase{"count_at_the_limit",
                  json{{"count", 3}, {"installer_param", kParam}, {"display_name", ""}, {"timestamp", 0}}.dump(), "3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
