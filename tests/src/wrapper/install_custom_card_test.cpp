// The custom-install card in this process (offscreen driver, the same program as the window's
// other tests): the drive's kind and free space against the required space over a disk system of
// the test's own, the disk refresh, the folder picker with the file-system check and the folders
// it refuses, and the option boxes reaching the install.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/text/text.h"
#include "platform/ui_kit/folder_picker.h"
#include "platform/ui_kit/kit.h"
#include "platform/registry/registry.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/registry_mark.h"
#include "src/common/sysinfo/disk_info.h"
#include "src/global_config.h"
#include "src/impl/install_directory.h"
#include "src/tool/shell_integration.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/window_jobs.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/src/wrapper/window_test_env.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using platform::text::WideToUtf8;

// One gibibyte, 1 << 30 = 1073741824 bytes. Every size in these tests is a multiple of it, and the
// expected labels show that multiple with two decimals, so 20 * kGiB is expected as 20.00 GB.
constexpr std::uint64_t kGiB = 1ull << 30;
// The install directory each CardMachine gives the session. Tests that refuse a pick expect the
// path edit to still show exactly this text, and its data directory is expected as the sibling
// folder with "Data" appended.
constexpr wchar_t kDefaultDirectory[] = L"C:\\Program Files\\Morvane\\Playnook";

// Drives C and D as the test says: file system, space and disk kind.
class FakeDisks : public base::DiskSystem {
 public:
  // One drive's answers. Unless a test says otherwise, a drive is NTFS, has zero free bytes and is
  // not an SSD.
  struct Drive {
    std::wstring file_system = L"NTFS";
    std::uint64_t free = 0;
    bool ssd = false;
  };
  // Keyed by upper-case letter. A letter missing here makes FreeSpace and FileSystemName answer
  // nullopt, which is how drive E fails its queries.
  std::map<wchar_t, Drive> drives;

  // Bit 0 stands for A, so C sets bit 2 and D bit 3. The default two drives give mask 0b1100 = 12.
  uint32_t LogicalDrives() override {
    uint32_t mask = 0;
    for (const auto& [letter, d] : drives) mask |= 1u << (letter - L'A');
    return mask;
  }
  // Every letter is reported as a fixed drive, so no drive is set apart for its type.
  int DriveType(wchar_t) override { return base::kDriveFixed; }
  std::optional<Space> FreeSpace(wchar_t letter) override {
    auto it = drives.find(letter);
    if (it == drives.end()) return std::nullopt;
    // The total size is 1000 GiB for each drive; only the free part differs between cases.
    return Space{it->second.free, 1000 * kGiB};
  }
  std::optional<std::wstring> FileSystemName(wchar_t letter) override {
    auto it = drives.find(letter);
    if (it == drives.end()) return std::nullopt;
    return it->second.file_system;
  }
  bool RootReadOnly(wchar_t) override { return false; }
  // The disk number is the letter's offset from A (C gives 2), so QueryDisk can turn a number back
  // into its letter by adding it to A.
  std::optional<uint32_t> DiskNumber(wchar_t letter) override { return static_cast<uint32_t>(letter - L'A'); }
  StorageAnswers QueryDisk(uint32_t number, bool) override {
    StorageAnswers a;
    auto it = drives.find(static_cast<wchar_t>(L'A' + number));
    // Rotation rate 1 marks an SSD and 7200 a spinning disk; a number with no drive also answers
    // 7200. The disk label is expected to read SSD or HDD to match.
    a.rotation_rate = it != drives.end() && it->second.ssd ? 1 : 7200;
    return a;
  }
  // No bus type, C as the Windows directory, and test-file writes that always succeed, so any
  // folder passes the write check.
  std::optional<uint32_t> VolumeBusType(wchar_t) override { return std::nullopt; }
  std::wstring WindowsDirectory() override { return L"C:\\Windows"; }
  bool WriteTestFile(const std::wstring&, const std::string&) override { return true; }
};

// The picker's answer, whatever the window asks.
class AnswerPicker : public ui::FolderPicker {
 public:
  // A nullopt answer stands for the user cancelling the dialog, as the "cancelled" case uses it.
  explicit AnswerPicker(std::optional<std::wstring> answer) : answer_(std::move(answer)) {}
  std::optional<std::wstring> PickFolder(ui::Window*, std::wstring_view) override { return answer_; }

 private:
  std::optional<std::wstring> answer_;
};

// A machine with drives C and D (folders of their own), the fake disk system and the disk list
// refreshed from it; the app information is there, so no backend is asked.
struct CardMachine {
  // Temporary folder with one subfolder per drive letter; the machine maps C and D onto them.
  test_support::TempDir drives_dir;
  // Optional so it can be built in the constructor body once the drive folders exist. The spec
  // reads "C=<folder>;D=<folder>".
  std::optional<test_support::ScopedMachine> machine;
  // Installed as the process-wide disk system for this object's lifetime.
  FakeDisks disks;
  CardMachine() {
    fs::create_directories(drives_dir.path() / "c");
    fs::create_directories(drives_dir.path() / "d");
    machine.emplace("C=" + (drives_dir.path() / "c").string() + ";D=" + (drives_dir.path() / "d").string());
    // Default facts: C is an SSD with 50 GiB free and D a hard disk with 400 GiB free. Tests
    // change these fields before Refresh or before a timer tick.
    disks.drives[L'C'] = {L"NTFS", 50 * kGiB, true};
    disks.drives[L'D'] = {L"NTFS", 400 * kGiB, false};
    // Set before any Refresh, so the disk list is built from these fake drives.
    base::SetDiskSystemForTesting(&disks);
    InstallSession& session = GlobalConfig::GetInstance().session();
    // Non-empty app information is already present. The test that clears it makes the timer
    // refresh request it.
    session.SetAppInformation("{}");
    session.SetInstallDirectory(kDefaultDirectory);
  }
  // Unsets both process-wide hooks, so the next test sees neither this object's disk system (which
  // is about to be destroyed) nor a picker set by this test.
  ~CardMachine() {
    base::SetDiskSystemForTesting(nullptr);
    ui::SetFolderPicker(nullptr);
  }
  // Rebuilds the shared disk list from the fake drives' current facts. Tests call it after
  // changing them and before opening the window.
  void Refresh() { RefreshDiskInfo("", GlobalConfig::GetInstance().shared_session()); }
  // Turns a drive path such as D:\Games into its folder under drives_dir, so tests can create or
  // inspect real files there.
  fs::path Native(const std::wstring& path) const { return platform::machine::ToNativePath(path); }
};

// Each call opens a new window through the shared test environment.
std::shared_ptr<InstallWindow> OpenCard() { return window_test::OpenWindow(); }

std::string Text(InstallWindow& w, const char* name) { return WideToUtf8(w.FindControl(name)->GetText()); }

// Polls the window log for up to five seconds, because some lines may be written after the click
// returns. The CardMachine parameter is not read.
bool Logged(const CardMachine&, const std::string& line) {
  return test_support::WaitFor([&] { return window_test::LogText().find(line) != std::string::npos; },
                               std::chrono::seconds(5));
}

// ---- the drive's facts ----

struct SpaceCase {
  const char* name;
  // Bytes set as the session's required_disk_space; the zero case expects no space row.
  std::uint64_t required;
  std::uint64_t c_free;
  bool c_ssd;
  // With too little space, the large game's id expects install disabled, while another id still
  // installs.
  const char* app_id;
  bool row_shown;
  // Expected label texts, checked only when row_shown is true.
  std::string need_text, left_text;
  // ARGB colour expected on the left label: 0xFFFF3F3F in the short cases, 0xFF97969A when there
  // is enough.
  std::uint32_t left_color;
  std::string disk_text;
  // The SSD label is expected with left padding 8 and the HDD label with 4; the other edges are 0,
  // 0, 3 in each case.
  ui::Edges disk_padding;
  bool install_enabled;  // after the agreement is ticked
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class CustomCardSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(CustomCardSpace, ShowsTheDrivesKindAndSpaceAgainstTheNeed) {
  // Sets C's facts and the required size, then refreshes the disk list before opening the window,
  // so the card opens with these facts.
  const SpaceCase& c = GetParam();
  CardMachine m;
  m.disks.drives[L'C'].free = c.c_free;
  m.disks.drives[L'C'].ssd = c.c_ssd;
  GlobalConfig::GetInstance().session().required_disk_space = c.required;
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_config.app_id = c.app_id;
  m.Refresh();
  auto w = OpenCard();
  EXPECT_EQ(w->FindControl("space_info_layout")->IsVisible(), c.row_shown);
  if (c.row_shown) {
    EXPECT_EQ(Text(*w, "need_space_label"), c.need_text);
    EXPECT_EQ(Text(*w, "left_space_label"), c.left_text);
    EXPECT_EQ(w->FindControl("left_space_label")->text_color(), c.left_color);
  }
  EXPECT_EQ(Text(*w, "disk_label"), c.disk_text);
  EXPECT_EQ(w->FindControl("disk_label")->text_padding(), c.disk_padding);
  // The refresh timer runs exactly when the row is shown.
  EXPECT_EQ(w->KillTimer(w->FindControl("left_space_label"), InstallWindow::kDiskSpaceTimerId), c.row_shown);
  // The install_btn expectation in each case is for the state after the agreement is ticked, as
  // the field's comment says.
  ASSERT_TRUE(w->Click("authorize_option"));
  EXPECT_EQ(w->FindControl("install_btn")->IsEnabled(), c.install_enabled);
}

// For example, short_on_a_hard_disk: 20 GiB needed against 5 GiB free on C. The left label
// switches to the remaining wording in 0xFFFF3F3F, the label reads HDD with padding 4, and install
// stays disabled for this id.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomCardSpace,
    ::testing::Values(
        SpaceCase{"enough_on_an_ssd", 1 * kGiB, 50 * kGiB, true, "com.morvane.starvoyage", true, "所需剩余空间1.00 GB",
                  "可用空间50.00 GB", 0xFF97969A, "SSD", {8, 0, 0, 3}, true},
        SpaceCase{"short_on_a_hard_disk_for_the_large_game", 20 * kGiB, 5 * kGiB, false, "com.morvane.starvoyage", true,
                  "所需剩余空间20.00 GB", "剩余5.00 GB", 0xFFFF3F3F, "HDD", {4, 0, 0, 3}, false},
        SpaceCase{"short_for_another_app_still_installs", 20 * kGiB, 5 * kGiB, true, "com.example.app", true,
                  "所需剩余空间20.00 GB", "剩余5.00 GB", 0xFFFF3F3F, "SSD", {8, 0, 0, 3}, true},
        SpaceCase{"required_space_zero_has_no_space_row", 0, 5 * kGiB, false, "com.morvane.starvoyage", false, "", "", 0,
                  "HDD", {4, 0, 0, 3}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Ticks are sent by hand through SendNotify instead of waiting for the real timer. RunUntil pumps
// the UI until the label shows the new free space.
TEST(CustomCardRefresh, TimerRefreshFollowsTheDrivesFreeSpace) {
  CardMachine m;
  GlobalConfig::GetInstance().session().required_disk_space = 10 * kGiB;
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_config.app_id = "com.morvane.starvoyage";
  m.Refresh();
  auto w = OpenCard();
  ASSERT_TRUE(w->Click("authorize_option"));
  EXPECT_EQ(Text(*w, "left_space_label"), "可用空间50.00 GB");
  EXPECT_TRUE(w->FindControl("install_btn")->IsEnabled());

  // The drive fills up: the next tick turns the text red and disables the button; it frees up
  // again and the button comes back.
  m.disks.drives[L'C'].free = 2 * kGiB;
  w->SendNotify(w->FindControl("left_space_label"), ui::kNotifyTimer, InstallWindow::kDiskSpaceTimerId);
  EXPECT_TRUE(window_test::RunUntil([&] { return Text(*w, "left_space_label") == "剩余2.00 GB"; }, std::chrono::seconds(5)));
  EXPECT_EQ(w->FindControl("left_space_label")->text_color(), 0xFFFF3F3Fu);
  // space_enough turns false along with the label: 2 GiB is below the 10 GiB need.
  EXPECT_FALSE(w->space_enough());
  EXPECT_FALSE(w->FindControl("install_btn")->IsEnabled());
  // 30 GiB covers the 10 GiB need again, so the next tick is expected to restore the available
  // wording and re-enable install.
  m.disks.drives[L'C'].free = 30 * kGiB;
  w->SendNotify(w->FindControl("left_space_label"), ui::kNotifyTimer, InstallWindow::kDiskSpaceTimerId);
  EXPECT_TRUE(window_test::RunUntil([&] { return Text(*w, "left_space_label") == "可用空间30.00 GB"; }, std::chrono::seconds(5)));
  EXPECT_TRUE(w->FindControl("install_btn")->IsEnabled());
}

// The app-information request a timer refresh starts is among the window's jobs the tests wait
// for: a test's reset never runs beside it.
TEST(CustomCardRefresh, WaitingForTheWindowJobsWaitsForTheRequestARefreshStarted) {
  CardMachine m;
  // Empty app information makes the timer refresh start a request for it.
  GlobalConfig::GetInstance().session().SetAppInformation("");
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  // The fake request sleeps 500 ms between marking its start and its end, then answers nullopt.
  SetAppInfoRequestForTesting([&](const std::string&) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ended = true;
    return std::optional<std::string>();
  });
  auto w = OpenCard();
  w->SendNotify(w->FindControl("left_space_label"), ui::kNotifyTimer, InstallWindow::kDiskSpaceTimerId);
  // Waits only until the request has started, so the job wait below must cover a request still
  // running.
  EXPECT_TRUE(window_test::RunUntil([&] { return started.load(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitForWindowJobsForTesting(std::chrono::seconds(30)));
  // ended being true right after the wait shows the wait did not return before the background
  // request finished.
  EXPECT_TRUE(ended.load());
  // Unset so later tests do not get the sleeping fake request.
  SetAppInfoRequestForTesting(nullptr);
}

// A drive missing from the disk list: its facts come from the path; a failing space query gives
// 0 free bytes.
TEST(CustomCardRefresh, DirectoryOffTheDiskListIsAskedDirectly) {
  CardMachine m;
  GlobalConfig::GetInstance().session().required_disk_space = 10 * kGiB;
  m.Refresh();
  // E is not a fake drive, so its space query gives nullopt and free_bytes is 0; the root stays
  // the full path that was given.
  const base::DiskInfo off_list = GetDirectoryDiskInfo(L"E:\\Games");
  EXPECT_EQ(off_list.root, L"E:\\Games");
  EXPECT_EQ(off_list.free_bytes, 0u);
  EXPECT_FALSE(off_list.enough_space);
  EXPECT_TRUE(Logged(m, "not found in disk_info_list. install_directory:E:\\Games"));
  // A listed drive returns its list entry, whose root is the letter with a forward slash, "D:/".
  EXPECT_EQ(GetDirectoryDiskInfo(L"D:\\Games").root, L"D:/");
}

// ---- the folder picker ----

TEST(CustomCardBrowse, PickedFolderOnANativeDriveBecomesTheInstallDirectory) {
  CardMachine m;
  GlobalConfig::GetInstance().session().required_disk_space = 10 * kGiB;
  m.Refresh();
  // The folder exists before the pick, so this first part checks the path that is taken, not
  // folder creation.
  fs::create_directories(m.Native(L"D:\\Games"));
  auto w = OpenCard();
  // Opens the custom card. The disk label still describes the default directory on C, an SSD.
  ASSERT_TRUE(w->Click("expand_btn"));
  EXPECT_EQ(Text(*w, "disk_label"), "SSD");
  ui::SetFolderPicker(std::make_unique<AnswerPicker>(L"D:\\Games"));
  ASSERT_TRUE(w->Click("browse_btn"));
  // The product folder name is appended to the picked folder.
  EXPECT_EQ(Text(*w, "install_path_edit"), "D:\\Games\\Playnook");
  EXPECT_EQ(Text(*w, "disk_label"), "HDD");
  // The space label follows the new drive's 400 GiB, once the refresh reaches the UI.
  EXPECT_TRUE(window_test::RunUntil([&] { return Text(*w, "left_space_label") == "可用空间400.00 GB"; }, std::chrono::seconds(5)));
  EXPECT_EQ(DataDirectoryFor(L"D:\\Games\\Playnook"), L"D:\\Games\\PlaynookData");

  // A folder that does not exist yet is made, with its parents.
  ui::SetFolderPicker(std::make_unique<AnswerPicker>(L"D:\\New\\Place"));
  ASSERT_TRUE(w->Click("browse_btn"));
  EXPECT_EQ(Text(*w, "install_path_edit"), "D:\\New\\Place\\Playnook");
  // The picked folder itself is created natively; only it is checked, not the appended product
  // folder.
  EXPECT_TRUE(fs::is_directory(m.Native(L"D:\\New\\Place")));
}

TEST(CustomCardBrowse, DriveThatIsNotNtfsGetsTheTipAndTheDirectoryStays) {
  CardMachine m;
  m.Refresh();
  std::vector<MessageBoxRequest> shown;
  // Records each requested message box and answers 1 without showing anything.
  SetMessageBoxShowerForTesting([&](const MessageBoxRequest& r) {
    shown.push_back(r);
    return 1;
  });
  auto w = OpenCard();
  ASSERT_TRUE(w->Click("expand_btn"));
  ui::SetFolderPicker(std::make_unique<AnswerPicker>(L"D:\\"));
  // All three names are refused with the same tip, and the path edit keeps the default after each.
  for (const wchar_t* file_system : {L"FAT32", L"vfat", L"exFAT"}) {
    SCOPED_TRACE(WideToUtf8(file_system));
    shown.clear();
    m.disks.drives[L'D'].file_system = file_system;
    ASSERT_TRUE(w->Click("browse_btn"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].card, "removeable_tip_card");
    // The tip is raised from the custom card and names drive D in its text.
    EXPECT_EQ(shown[0].source_card, kCardCustom);
    EXPECT_EQ(shown[0].title, L"安装建议");
    EXPECT_EQ(shown[0].content,
              L"该目录所在的D盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）");
    EXPECT_EQ(shown[0].confirm, L"确定");
    // The tip has a confirm button only.
    EXPECT_TRUE(shown[0].cancel.empty());
    EXPECT_EQ(Text(*w, "install_path_edit"), WideToUtf8(kDefaultDirectory));
  }
  // The same folder on NTFS is taken.
  shown.clear();
  m.disks.drives[L'D'].file_system = L"NTFS";
  ASSERT_TRUE(w->Click("browse_btn"));
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(Text(*w, "install_path_edit"), "D:\\Playnook");
  SetMessageBoxShowerForTesting(nullptr);
}

TEST(CustomCardBrowse, FoldersThatCannotBeUsedAreIgnoredWithTheReasonLogged) {
  CardMachine m;
  m.Refresh();
  // A plain file at the picked path, so it is neither a directory nor a place where one can be
  // made.
  test_support::WriteFile(m.Native(L"D:\\a_file"), "x");
  // 3 + 240 = 243 characters; this case expects it to be refused as too long and never created.
  const std::wstring long_path = L"D:\\" + std::wstring(240, L'x');
  struct Case {
    const char* name;
    std::optional<std::wstring> picked;
    const char* logged;
  } cases[] = {
      {"cancelled", std::nullopt, "no folder picked"},
      {"a file", L"D:\\a_file", "it is not a directory and cannot be created"},
      {"a \"..\" element", L"D:\\Games\\..\\..\\etc", "it holds a \"..\" element"},
      {"a very long path", long_path, "the path is too long"},
      {"a name that is not valid text", std::wstring(L"D:\\bad") + L'\uFFFD' + L"name", "its name is not valid text"},
      {"a relative path", L"Games", "it is not a directory and cannot be created"},
  };
  auto w = OpenCard();
  ASSERT_TRUE(w->Click("expand_btn"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::SetFolderPicker(std::make_unique<AnswerPicker>(c.picked));
    ASSERT_TRUE(w->Click("browse_btn"));
    EXPECT_EQ(Text(*w, "install_path_edit"), WideToUtf8(kDefaultDirectory));
    EXPECT_TRUE(Logged(m, c.logged));
  }
  // The refused picks changed nothing on disk: the long path was not made and the file is still a
  // file.
  EXPECT_FALSE(fs::exists(m.Native(long_path)));
  EXPECT_TRUE(fs::is_regular_file(m.Native(L"D:\\a_file")));
}

// ---- the option boxes ----

// A worker that ends at once: what the install button hands it is what counts.
class QuickWorker : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  // Marks the install complete and returns 0 at once; Stop, Pause and Resume do nothing.
  int32_t Main() override {
    SetTerminalState(kCtrlComplete);
    return 0;
  }
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
};

// ---- the install-to-disk report ----

// Whether the install disk is the recommended one compares with the drive start-up took from the
// sorted disk list, not with the list's first entry at the click (each refresh sorts it again).
struct RecommendedCase {
  const char* name;
  const wchar_t* install_directory;
  // The string expected as is_recommended_drive_letter, "1" or "0".
  const char* recommended;
};

void PrintTo(const RecommendedCase& c, std::ostream* os) { *os << c.name; }

class InstallToDisk : public ::testing::TestWithParam<RecommendedCase> {};

TEST_P(InstallToDisk, RecommendedIsTheDriveChosenAtStartUp) {
  const RecommendedCase& c = GetParam();
  RecordedProduct product;
  CardMachine m;
  InstallSession& session = GlobalConfig::GetInstance().session();
  session.required_disk_space = 10 * kGiB;
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_config.app_id = "com.example.app";
  // Start-up: C, with enough space on an SSD, comes first and is the install drive.
  InitDefaultDirectory(InstallerOptions{}, session);
  ASSERT_EQ(session.GetInstallDirectory(), kDefaultDirectory);
  // C fills up: the refresh puts D first.
  m.disks.drives[L'C'].free = 2 * kGiB;
  m.Refresh();
  ASSERT_EQ(GetDiskInfoList().front().root, L"D:/");
  session.SetInstallDirectory(c.install_directory);
  auto w = OpenCard();
  // The worker holds only a weak reference to the window as its notify target.
  w->SetWorker(std::make_unique<QuickWorker>(std::weak_ptr<IInstallNotify>(w)));
  ASSERT_TRUE(w->Click("authorize_option"));
  ASSERT_TRUE(w->Click("install_btn"));
  std::optional<EventParams> reported;
  // Keeps the parameters of the last install_to_disk_event recorded so far, polling for up to five
  // seconds.
  test_support::WaitFor([&] {
    for (const RecordedEvent& e : product.sdk->Events()) {
      if (e.name == "install_to_disk_event") reported = e.params;
    }
    return reported.has_value();
  }, std::chrono::seconds(5));
  ASSERT_TRUE(reported);
  // The first two characters plus "/": kDefaultDirectory gives "C:/", and "D:\Games\Playnook"
  // gives "D:/".
  EXPECT_EQ(reported->at("drive_letter"), WideToUtf8(std::wstring(c.install_directory, 2)) + "/");
  // Installing on C, the start-up drive, reports "1" though D now leads the list. D leads the list
  // at the click but was not the start-up drive, so it reports "0".
  EXPECT_EQ(reported->at("is_recommended_drive_letter"), c.recommended);
  w->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallToDisk,
    ::testing::Values(RecommendedCase{"start_up_drive_no_longer_first", kDefaultDirectory, "1"},
                      RecommendedCase{"drive_first_at_the_click", L"D:\\Games\\Playnook", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- installed but not fully ----

// The product there but its store module missing: the start card has no expand controls, and the
// custom card, when it is shown, has no browse row and is 52 pixels lower.
TEST(CustomCardLayout, InstalledButNotFullyHasNoBrowseRow) {
  CardMachine m;
  // Clears the registry before writing an installed product that lacks the store module.
  platform::registry::ResetForTesting();
  window_test::InstallProductWithoutStoreModule();
  ASSERT_TRUE(GlobalConfig::GetInstance().IsStoreInstalledNotFully());
  m.Refresh();
  struct Case {
    const char* name;
    std::uint64_t required;
    bool engine_only;
    int height;
  } cases[] = {
      {"space row", kGiB, false, 596 - 52},
      {"no space row", 0, false, 580 - 52},
      {"engine only", kGiB, true, 580 - 52},
      {"engine only, no space row", 0, true, 564 - 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig::GetInstance().session().required_disk_space = c.required;
    // kFlagRelateEngine is the engine-only case, which expects options_panel hidden.
    GlobalConfig::GetInstance().MutableOptionsForTesting().flags = c.engine_only ? kFlagRelateEngine : 0;
    auto w = OpenCard();
    EXPECT_FALSE(w->FindControl("expand_btn")->IsVisible());
    EXPECT_FALSE(w->FindControl("expand_label")->IsVisible());
    // The expand controls are hidden, so the card is switched directly. RunUntilIdle lets the
    // switch finish before it is checked.
    w->SwitchCard(kCardStart, kCardCustom, false);
    ui::RunUntilIdle();
    EXPECT_EQ(w->current_card(), kCardCustom);
    EXPECT_TRUE(w->FindControl("custom_install_card")->IsVisible());
    EXPECT_FALSE(w->FindControl("browse_label")->IsVisible());
    EXPECT_FALSE(w->FindControl("browse_layout")->IsVisible());
    EXPECT_EQ(w->FindControl("options_panel")->IsVisible(), !c.engine_only);
    // The width stays 664 in every case; only the height changes.
    EXPECT_EQ(w->client_width(), 664);
    EXPECT_EQ(w->client_height(), c.height);
    w->Stop();
  }
  // Clears the flags so later tests do not run engine-only.
  GlobalConfig::GetInstance().MutableOptionsForTesting().flags = 0;
}

// The boxes' values are taken at the click: leaving the custom card reports the user's ticks.
TEST(CustomCardOptions, TicksReachTheCardsEndImpression) {
  RecordedProduct product;
  CardMachine m;
  m.Refresh();
  auto w = OpenCard();
  ASSERT_TRUE(w->Click("expand_btn"));
  // The boxes start ticked: desktop is clicked once and ends disabled, auto start twice and ends
  // enabled, start menu once and ends disabled.
  ASSERT_TRUE(w->Click("desktop_link_option"));
  ASSERT_TRUE(w->Click("auto_start_option"));
  ASSERT_TRUE(w->Click("auto_start_option"));
  ASSERT_TRUE(w->Click("start_menu_option"));
  ASSERT_TRUE(w->Click("expand_btn"));  // back to the start card
  ui::RunUntilIdle();
  std::vector<std::string> end;
  test_support::WaitFor([&] {
    end.clear();
    // Reads the recorded trace filtered to "setup" and keeps the custom card's end-impression
    // lines for the boxes.
    for (const std::string& line : product.sdk->Trace({"setup"})) {
      if (line.starts_with("qv_imp_end custom_install_card/") && line.find("setup=") != std::string::npos) {
        end.push_back(line);
      }
    }
    return end.size() >= 3;
  }, std::chrono::seconds(5));
  // The lines come in start menu, desktop link, auto start order, not the order of the clicks.
  EXPECT_EQ(end, (std::vector<std::string>{"qv_imp_end custom_install_card/start_menu_option setup=disable",
                                           "qv_imp_end custom_install_card/desktop_link_option setup=disable",
                                           "qv_imp_end custom_install_card/auto_start_option setup=enable"}));
  // Leaving the card also marks the options as chosen in the session.
  EXPECT_TRUE(GlobalConfig::GetInstance().session().options_chosen.load());
  w->Stop();
}

TEST(CustomCardOptions, UntickedBoxesReachTheInstall) {
  CardMachine m;
  m.Refresh();
  auto w = OpenCard();
  w->SetWorker(std::make_unique<QuickWorker>(std::weak_ptr<IInstallNotify>(w)));
  ASSERT_TRUE(w->Click("authorize_option"));
  ASSERT_TRUE(w->Click("expand_btn"));
  ASSERT_TRUE(w->Click("desktop_link_option"));
  ASSERT_TRUE(w->Click("auto_start_option"));
  ASSERT_TRUE(w->Click("install_btn"));
  InstallSession& session = GlobalConfig::GetInstance().session();
  // 0 means unticked and 1 ticked; start menu was not clicked and stays 1.
  EXPECT_EQ(session.desktop_link_choice.load(), 0);
  EXPECT_EQ(session.auto_start_choice.load(), 0);
  EXPECT_EQ(session.start_menu_link_choice.load(), 1);
  EXPECT_EQ(session.GetInstallDirectory(), kDefaultDirectory);
  // The data directory is the install directory's sibling with "Data" appended.
  EXPECT_EQ(session.GetDataDirectory(), L"C:\\Program Files\\Morvane\\PlaynookData");
  // The shortcuts step makes no desktop shortcut and keeps the choice for later runs.
  CreateShortcuts();
  // The choice is kept as a registry mark even though no desktop shortcut is made.
  EXPECT_TRUE(RegistryMark(kDesktopLinkMark).Exists());
  bool desktop_link = false;
  // Searches the whole fake drive tree for a .lnk file in any folder named Desktop.
  for (const auto& e : fs::recursive_directory_iterator(m.drives_dir.path())) {
    desktop_link = desktop_link || (e.path().parent_path().filename() == "Desktop" && e.path().extension() == ".lnk");
  }
  EXPECT_FALSE(desktop_link);
  w->Stop();
}

}  // namespace
