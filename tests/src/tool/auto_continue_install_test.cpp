// The auto-continue task against real files in a fresh machine root and the real registry:
// saving with the continuation limit and the Run value's condition, removing, reading back
// (damaged, out-of-range and planted files refused), and a continued start through the
// configuration.
#include "src/tool/auto_continue_install.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/replace_file.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/report/reporter.h"
#include "src/global_config.h"
#include "tests/src/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/scoped_override.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Records what reaches the analytics SDK.
class RecordingSdk : public cobblet_report::SdkApi {
 public:
  // Only Report matters to these tests; the set-up calls do nothing.
  void InitSDK(const VintorConfig&) override {}
  void SetCommonParams(const EventParams&) override {}
  void SetCommonParamGetters(const ParamGetters&) override {}
  // Keeps only auto_continue_install events. Report and Take share `events`, so both take the
  // mutex.
  void Report(const std::string& event, const EventParams& params, Vintor::RequestPriority) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (event == "auto_continue_install") events.push_back(params);
  }
  // Hands over everything collected and leaves the list empty, so each Take returns only the
  // events since the previous one.
  std::vector<EventParams> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<EventParams> events;
};

// action/result/count/extra_code of one event.
std::string Brief(const EventParams& e) {
  // Joins the four fields with "/", giving strings such as 2/1/1/0 that the tests compare as
  // lists.
  return e.at("action") + "/" + e.at("result") + "/" + e.at("count") + "/" + e.at("extra_code");
}
std::vector<std::string> Briefs(const std::vector<EventParams>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Brief(e));
  return out;
}

// The parameter text most tests save. Its app_id com.game is what events are expected to report as
// pkgname.
const std::string kParam = R"({"app_id":"com.game","channel_id":7,"install_mode":0})";

class AutoContinueTest : public ::testing::Test {
 protected:
  // Saves the singleton config's options because tests change them through
  // MutableOptionsForTesting; TearDown puts them back.
  void SetUp() override {
    machine_ = std::make_unique<test_support::ScopedMachine>();
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
    sdk_ = std::make_shared<RecordingSdk>();
    cobblet_report::Reporter::SetSdkForTesting(sdk_);
    options_saved_ = GlobalConfig::GetInstance().options();
  }
  void TearDown() override {
    // The options are restored and the recording SDK detached before the machine root goes away.
    GlobalConfig::GetInstance().MutableOptionsForTesting() = options_saved_;
    cobblet_report::Reporter::SetSdkForTesting(nullptr);
    machine_.reset();
  }

  fs::path TaskFile() const { return platform::machine::ToNativePath(ContinueInstallTaskPath()); }
  fs::path TaskFolder() const { return TaskFile().parent_path(); }
  std::wstring RunValue() const {
    return base::RegReadString(base::kHkeyCurrentUser, kRunKey, kAutoContinueRunValue, L"<none>");
  }
  // Writes raw text as the task file, making its folder first, for tests that need a file the save
  // code would never produce.
  void WriteTask(const std::string& text) {
    fs::create_directories(TaskFolder());
    test_support::WriteFile(TaskFile(), text);
  }

  std::unique_ptr<test_support::ScopedMachine> machine_;
  std::shared_ptr<RecordingSdk> sdk_;
  InstallerOptions options_saved_;
};

TEST_F(AutoContinueTest, SavedTaskIsReadBackAndReported) {
  ContinueInstallTask task;
  task.count = 1;
  task.installer_param = kParam;
  const std::size_t mark = test_log::Mark();
  ASSERT_TRUE(SaveContinueInstallTaskInfo(task));
  EXPECT_TRUE(test_log::Logged(mark, "save task info "));
  // Keys come out in alphabetical order, and installer_param is stored as an escaped JSON string
  // rather than a nested object.
  EXPECT_EQ(test_support::ReadFile(TaskFile()),
            R"({"count":1,"display_name":"","installer_param":"{\"app_id\":\"com.game\",\"channel_id\":7,\"install_mode\":0}","timestamp":0})");
  // No file with the .tmp suffix may remain beside the task file after the save.
  EXPECT_FALSE(fs::exists(TaskFile().string() + ".tmp"));
  std::optional<ContinueInstallTask> read = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->count, 1);
  EXPECT_EQ(read->installer_param, kParam);
  const std::vector<EventParams> events = sdk_->Take();
  // Two events arrive in call order, one from the save and one from the read. The second carries
  // pkgname from the parameter's app_id, the whole parameter as from_source, and a non-empty
  // proc_name.
  EXPECT_EQ(Briefs(events), (std::vector<std::string>{"2/1/1/0", "3/1/1/0"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("pkgname"), "com.game");
  EXPECT_EQ(events[1].at("from_source"), kParam);
  EXPECT_FALSE(events[1].at("proc_name").empty());
}

// The window's step at the end of an app install: the count it saves, whether the Run value
// follows, and the limit.
struct SaveCase {
  const char* name;
  int continue_count;
  std::optional<std::uint32_t> auto_start_market;
  int saved_count;  // 0: no task
  bool run_value;
  std::vector<std::string> events;
  int auto_start_choice = -1;  // the window's auto-start box at the install's start; -1: none
};

// Lets gtest name a failing case by its name field rather than by raw bytes.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveAtCompletion : public AutoContinueTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveAtCompletion, SavesTheNextCountAndTheRunValueUnderTheCondition) {
  const SaveCase& c = GetParam();
  InstallerOptions& options = GlobalConfig::GetInstance().MutableOptionsForTesting();
  options.continue_count = c.continue_count;
  options.install_config = InstallConfig();
  options.install_config.app_id = "com.game";
  options.install_config.auto_start_market = c.auto_start_market;
  // The window's box is a session field that TearDown does not restore, so it is set back to -1
  // right after the call.
  GlobalConfig::GetInstance().session().auto_start_choice = c.auto_start_choice;
  const std::size_t mark = test_log::Mark();
  // SaveAutoContinueInstall returns true exactly when a task file is saved.
  EXPECT_EQ(SaveAutoContinueInstall(), c.saved_count != 0);
  GlobalConfig::GetInstance().session().auto_start_choice = -1;
  if (c.saved_count != 0) {
    const json task = json::parse(test_support::ReadFile(TaskFile()));
    // The saved count is continue_count + 1, so 0 saves 1 and 1 saves 2. A continue_count of 2
    // would save 3; that is refused and logged as "limit! 3 3".
    EXPECT_EQ(task["count"], c.saved_count);
    // The install source as the run ends: the window's box replaces its auto-start value.
    InstallConfig expected = options.install_config;
    // When the box was set, its value replaces auto_start_market in the saved parameter. For
    // example, an unticked box (0) over a market value of 1 saves 0.
    if (c.auto_start_choice >= 0) expected.auto_start_market = static_cast<std::uint32_t>(c.auto_start_choice);
    EXPECT_EQ(json::parse(task["installer_param"].get<std::string>()), json(expected));
    EXPECT_TRUE(test_log::Logged(mark, "is ok to auto continue install"));
  } else {
    EXPECT_FALSE(fs::exists(TaskFile()));
    EXPECT_TRUE(test_log::Logged(mark, "save continue install task limit! 3 3"));
  }
  if (c.run_value) {
    // The Run value starts PlaynookLauncher.exe from the engine's component folder (second
    // argument false) with fixed arguments. Per the cases, it is written only when the effective
    // auto-start value is 0, and not when that value is 1 or absent.
    const std::wstring launcher = platform::machine::winpath::Join(
        MultiInst::GetInstance().GetComponentPath(kComponentEmulator, false), L"PlaynookLauncher.exe");
    EXPECT_EQ(RunValue(), L"\"" + launcher +
                              L"\" --auto-continue-install \"1\" --from \"9\" --launch-proc-name \"PlaynookInstaller.exe\" ");
  } else {
    EXPECT_EQ(RunValue(), L"<none>");
  }
  // Even the refused save sends one event, with count 3.
  EXPECT_EQ(Briefs(sdk_->Take()), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveAtCompletion,
    ::testing::Values(SaveCase{"first_run_store_not_starting", 0, 0u, 1, true, {"2/1/1/0"}},
                      SaveCase{"continued_once", 1, 0u, 2, true, {"2/1/2/0"}},
                      SaveCase{"continued_twice_is_refused", 2, 0u, 0, false, {"2/1/3/0"}},
                      SaveCase{"store_starts_itself", 0, 1u, 1, false, {"2/1/1/0"}},
                      SaveCase{"auto_start_absent", 0, std::nullopt, 1, false, {"2/1/1/0"}},
                      SaveCase{"window_box_unticked", 0, 1u, 1, true, {"2/1/1/0"}, 0},
                      SaveCase{"window_box_ticked", 0, 0u, 1, false, {"2/1/1/0"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutoContinueTest, SaveWithoutADataRootReportsResultTwo) {
  // A data root on a drive the machine does not have cannot be made.
  base::RegWriteString(base::kHkeyLocalMachine, MultiInst::GetInstance().GetRegistryKey(kComponentMain),
                       L"PlaynookData", L"Q:\\PlaynookData");
  ContinueInstallTask task;
  task.count = 1;
  task.installer_param = kParam;
  const std::size_t mark = test_log::Mark();
  // The data root is on a drive the machine lacks, so the save fails, logs "data dir not exist"
  // and reports one event with result 2.
  EXPECT_FALSE(SaveContinueInstallTaskInfo(task));
  EXPECT_TRUE(test_log::Logged(mark, "data dir not exist"));
  EXPECT_EQ(Briefs(sdk_->Take()), std::vector<std::string>{"2/2/1/0"});
}

TEST_F(AutoContinueTest, RemoveDeletesTheRunValueAndTheFile) {
  // Runs once with a task file and once without. The Run value is registered anew each time, so
  // both runs check its removal.
  for (const bool with_file : {true, false}) {
    ASSERT_TRUE(RegisterAutoContinueInstall());
    if (with_file) WriteTask(R"({"count":1,"installer_param":"{}","display_name":"","timestamp":0})");
    const std::size_t mark = test_log::Mark();
    // The event shows the second and third arguments as its count and extra_code fields (2 and 1).
    RemoveContinueInstallTask(kParam, 2, 1);
    EXPECT_EQ(RunValue(), L"<none>") << with_file;
    EXPECT_FALSE(fs::exists(TaskFile())) << with_file;
    if (with_file) {
      EXPECT_TRUE(test_log::Logged(mark, "remove continue install task file. path "));
      EXPECT_EQ(Briefs(sdk_->Take()), std::vector<std::string>{"1/0/2/1"});
    } else {
      // Nothing to delete: said in the log, not reported.
      EXPECT_TRUE(test_log::Logged(mark, "task file not exist"));
      EXPECT_TRUE(sdk_->Take().empty());
    }
  }
}

// A symlink at the task path points outside the task folder.
TEST_F(AutoContinueTest, RemoveDeletesAPlantedLinkNotItsTarget) {
  test_support::TempDir elsewhere;
  const fs::path target = elsewhere.path() / "precious";
  test_support::WriteFile(target, "keep");
  fs::create_directories(TaskFolder());
  fs::create_symlink(target, TaskFile());
  RemoveContinueInstallTask(kParam, 1, 0);
  // The removal deletes the link itself: symlink_status finds nothing there, and the target keeps
  // its content.
  EXPECT_FALSE(fs::exists(fs::symlink_status(TaskFile())));
  EXPECT_EQ(test_support::ReadFile(target), "keep");
}

TEST_F(AutoContinueTest, SaveReplacesAPlantedLinkWithoutWritingThroughIt) {
  test_support::TempDir elsewhere;
  const fs::path target = elsewhere.path() / "precious";
  test_support::WriteFile(target, "keep");
  fs::create_directories(TaskFolder());
  fs::create_symlink(target, TaskFile());
  ContinueInstallTask task;
  task.count = 1;
  task.installer_param = kParam;
  ASSERT_TRUE(SaveContinueInstallTaskInfo(task));
  // The save leaves the link's target untouched and puts a regular file at the task path in the
  // link's place.
  EXPECT_EQ(test_support::ReadFile(target), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(TaskFile())));
}

// A task file whose replacement fails at one step: the path on the line the log is searched by,
// the reason on a line of its own, and no report; a folder not synced still holds the task.
struct SaveFaultCase {
  const char* name;
  platform::files::ReplaceStep step;
  int error_number;
  bool saved;
};

void PrintTo(const SaveFaultCase& c, std::ostream* os) { *os << c.name; }

class SaveFault : public AutoContinueTest, public ::testing::WithParamInterface<SaveFaultCase> {};

TEST_P(SaveFault, TellsThePathAndTheReasonApart) {
  const SaveFaultCase& c = GetParam();
  // Makes the replacement fail at this case's step with the case's error number for as long as
  // `fault` lives.
  test_support::ScopedOverride<int> fault(
      [step = c.step](int e) { platform::files::SetReplaceFaultForTesting(step, e); }, c.error_number);
  ContinueInstallTask task;
  task.count = 1;
  task.installer_param = kParam;
  const std::size_t mark = test_log::Mark();
  // A failed file sync or rename makes the save fail. A failed folder sync still counts as saved,
  // and the task can be read back.
  EXPECT_EQ(SaveContinueInstallTaskInfo(task), c.saved);
  if (c.saved) {
    EXPECT_TRUE(test_log::Logged(mark, "file saved, its folder not synced " + TaskFile().string()));
    EXPECT_TRUE(TryGetContinueInstallTaskInfo());
    EXPECT_EQ(Briefs(sdk_->Take()), (std::vector<std::string>{"2/1/1/0", "3/1/1/0"}));
  } else {
    EXPECT_TRUE(test_log::Logged(mark, "file save fail " + TaskFile().string() + "\n"));
    // The reason line carries the error number's message in the generic category, for example the
    // one for ENOSPC.
    EXPECT_TRUE(test_log::Logged(mark, ": file save error: " + std::error_code(c.error_number, std::generic_category()).message() + "\n"));
    EXPECT_FALSE(fs::exists(TaskFile()));
    // A failed save leaves no task file and sends no event, unlike the data-root failure.
    EXPECT_TRUE(sdk_->Take().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFault,
    ::testing::Values(SaveFaultCase{"file_not_synced", platform::files::ReplaceStep::kFileSync, ENOSPC, false},
                      SaveFaultCase{"not_renamed", platform::files::ReplaceStep::kRename, EIO, false},
                      SaveFaultCase{"folder_not_synced", platform::files::ReplaceStep::kFolderSync, EIO, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Task files a continued start must not take.
struct RefusedCase {
  const char* name;
  // Prepares whatever should sit at the task path before the read.
  std::function<void(AutoContinueTest&, const fs::path& file)> plant;
  const char* logged;  // empty: refused without a line (the ordinary missing file)
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTask : public AutoContinueTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTask, GivesNothingAndAContinuedStartAborts) {
  const RefusedCase& c = GetParam();
  c.plant(*this, TaskFile());
  std::size_t mark = test_log::Mark();
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  if (*c.logged) {
    EXPECT_TRUE(test_log::Logged(mark, c.logged));
  }
  EXPECT_TRUE(sdk_->Take().empty());

  // The same file seen by a start with the auto-continue option.
  InstallAutoContinueHooks();
  GlobalConfig config({L"C:\\x\\PlaynookInstaller.exe", L"--auto-continue-install", L"1"});
  mark = test_log::Mark();
  EXPECT_FALSE(config.InitInstallConfig());
  EXPECT_TRUE(test_log::Logged(mark, "auto continue install but not find task info. abort!!"));
  EXPECT_EQ(config.options().continue_count, 0);
  EXPECT_EQ(config.options().install_source_text, "");
  EXPECT_EQ(Briefs(sdk_->Take()), std::vector<std::string>{"5/0/0/0"});
}

// Writes text as the task file, making its folder first.
void Plain(AutoContinueTest&, const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  test_support::WriteFile(file, text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTask,
    ::testing::Values(
        RefusedCase{"missing", [](AutoContinueTest&, const fs::path&) {}, ""},
        RefusedCase{"truncated", [](auto& t, const fs::path& f) { Plain(t, f, R"({"count":1,"installer_par)"); },
                    "try get task info. parse json failed e:"},
        RefusedCase{"count_as_text",
                    [](auto& t, const fs::path& f) {
                      Plain(t, f, R"({"count":"1","installer_param":"{}","display_name":"","timestamp":0})");
                    },
                    "try get task info. parse json failed e:"},
        RefusedCase{"count_beyond_32_bits",
                    [](auto& t, const fs::path& f) {
                      Plain(t, f, R"({"count":4294967297,"installer_param":"{}","display_name":"","timestamp":0})");
                    },
                    "try get task info. parse json failed e:"},
        RefusedCase{"negative_timestamp",
                    [](auto& t, const fs::path& f) {
                      Plain(t, f, R"({"count":1,"installer_param":"{}","display_name":"","timestamp":-1})");
                    },
                    "try get task info. parse json failed e:"},
        RefusedCase{"display_name_missing",
                    [](auto& t, const fs::path& f) { Plain(t, f, R"({"count":1,"installer_param":"{}","timestamp":0})"); },
                    "try get task info. parse json failed e:"},
        RefusedCase{"not_an_object", [](auto& t, const fs::path& f) { Plain(t, f, "[1]"); },
                    "try get task info. parse json failed e:"},
        RefusedCase{"oversized",
                    [](auto& t, const fs::path& f) {
                      // 2 << 20 is 2,097,152 characters of 'a'. A file this large is refused with
                      // its own line rather than reaching the parser.
                      Plain(t, f, R"({"count":1,"installer_param":")" + std::string(2 << 20, 'a') +
                                      R"(","display_name":"","timestamp":0})");
                    },
                    "try get task info. task file refused: "},
        RefusedCase{"file_is_a_link",
                    [](auto&, const fs::path& f) {
                      // A valid task elsewhere, reached through a link under the fixed name.
                      const fs::path real = f.parent_path().parent_path() / "elsewhere.json";
                      fs::create_directories(f.parent_path());
                      test_support::WriteFile(real, R"({"count":1,"installer_param":"{}","display_name":"","timestamp":0})");
                      fs::create_symlink(real, f);
                    },
                    "try get task info. task file refused: "},
        RefusedCase{"folder_is_a_link",
                    [](auto&, const fs::path& f) {
                      // A valid task.json lies in another folder, and the task folder itself is
                      // replaced by a link to it. The read refuses the folder before looking at
                      // the file.
                      const fs::path real = f.parent_path().parent_path() / "other_folder";
                      fs::create_directories(real);
                      test_support::WriteFile(real / "task.json",
                                              R"({"count":1,"installer_param":"{}","display_name":"","timestamp":0})");
                      fs::create_directories(f.parent_path().parent_path());
                      fs::create_directory_symlink(real, f.parent_path());
                    },
                    "continue install task folder refused, not a folder: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A start with the option takes a task of count 1 or 2 and removes it at once; 0 and 3 abort.
TEST_F(AutoContinueTest, ContinuedStartTakesTheTaskOnlyWithinTheLimit) {
  InstallAutoContinueHooks();
  // Each count starts from a registered Run value and a fresh task file holding kParam.
  for (const int count : {1, 2, 0, 3}) {
    ASSERT_TRUE(RegisterAutoContinueInstall());
    WriteTask(json{{"count", count}, {"installer_param", kParam}, {"display_name", ""}, {"timestamp", 0}}.dump());
    GlobalConfig config({L"C:\\x\\PlaynookInstaller.exe", L"--auto-continue-install", L"1"});
    const bool resumed = count == 1 || count == 2;
    EXPECT_EQ(config.InitInstallConfig(), resumed) << count;
    const std::vector<std::string> events = Briefs(sdk_->Take());
    if (resumed) {
      EXPECT_EQ(config.options().continue_count, count);
      EXPECT_EQ(config.options().install_config.app_id, "com.game");
      EXPECT_EQ(config.options().install_config.channel_id, 7u);
      EXPECT_FALSE(fs::exists(TaskFile())) << count;
      EXPECT_EQ(RunValue(), L"<none>");
      const std::string c = std::to_string(count);
      // A taken task sends the read event and then the removal event, both with its count. The
      // file and the Run value are gone.
      EXPECT_EQ(events, (std::vector<std::string>{"3/1/" + c + "/0", "1/0/" + c + "/0"}));
    } else {
      EXPECT_EQ(config.options().continue_count, 0);
      EXPECT_EQ(events, (std::vector<std::string>{"3/1/" + std::to_string(count) + "/0",
                                                  "5/0/" + std::to_string(count) + "/0"}));
      // The aborted counts leave cleanup to the loop, which deletes the file and the Run value so
      // the next count starts clean.
      fs::remove(TaskFile());
      base::RegDeleteValues(kRunKey, {kAutoContinueRunValue});
    }
  }
}

// pkgname is the parameter's app_id only when the text parses and app_id is a string. A parameter
// with only a channel, a numeric app_id, or text that is not JSON gives an empty pkgname.
// from_source is always the whole text, and every event has seven fields.
TEST_F(AutoContinueTest, EventPackageNameComesFromTheParameterText) {
  const std::pair<std::string, std::string> cases[] = {
      {kParam, "com.game"}, {R"({"channel_id":7})", ""}, {R"({"app_id":5})", ""}, {"not json", ""}};
  for (const auto& [param, pkgname] : cases) {
    ReportAutoContinueInstall(kAutoContinueRead, 1, param, 1, 0);
    const std::vector<EventParams> events = sdk_->Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("pkgname"), pkgname) << param;
    EXPECT_EQ(events[0].at("from_source"), param);
    EXPECT_EQ(events[0].size(), 7u);
  }
}

}  // namespace

// Registers the log environment for this binary; gtest takes ownership of it. Its SetUp starts the
// shared log before any test, which Mark and Logged need.
const auto* const g_log_env = ::testing::AddGlobalTestEnvironment(new test_log::Environment);
