// The switch to normal mode on a machine where the product is installed but its store module is
// missing: the module from its backup, the shortcuts, the .apk association, the context-menu
// registrations (product stand-ins as the registration programs), the uninstall entry, the show
// request to a real store peer over messaging, the query after it, and the failures that must
// leave no module behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell_link.h"
#include "platform/text/text.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/shell_folder.h"
#include "src/global_config.h"
#include "src/impl/reinstall.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/src/impl/recording_front_end.h"
#include "tests/src/log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/tmpfs_mount.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using platform::text::WideToUtf8;
using test_support::ReadFile;
using test_support::Patience;
using test_support::WaitFor;

// Written in SetUp both as the emulator component's Version value and as cobblet_main_version; the
// first test expects it back as the uninstall entry's DisplayVersion.
constexpr wchar_t kVersion[] = L"5.1.2.0";
// SetUp deletes this key, so the success test reads a DisplayVersion and UninstallString written
// by this run, and the failure tests can require the key to be absent.
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Playnook";
// The bytes placed in the backup. They are not empty, so a restored module can be told apart from
// the empty module that one replacement case plants.
constexpr char kModuleBytes[] = "store ui module bytes";

// Turns a Windows-style path of the machine under test into a path that the test's own
// std::filesystem calls can use.
fs::path Native(const std::wstring& w) { return platform::machine::ToNativePath(w); }

// True only when the key opens for reading with kSuccess. Any other status, including a missing
// key, gives false. The opened key is only used for this check.
bool KeyExists(platform::registry::Root root, const std::wstring& key) {
  platform::registry::Key k;
  return platform::registry::OpenKey(root, key, platform::registry::kKeyRead, &k) == platform::registry::Status::kSuccess;
}

// A messaging peer playing the store (role 40001): records the show requests.
class StorePeer {
 public:
  // The child records what it receives into store.jsonl, joins role 40001 and touches "ready" once
  // joined. It then waits for the "stop" file for at most a patience-scaled 30 seconds.
  StorePeer() {
    auto started = test_support::StartChild(
        fs::path(IPC_PEER_PATH).wstring(),
        {L"record", (dir_.path() / "store.jsonl").wstring(), L"10011", L"join", L"40001", L"touch",
         (dir_.path() / "ready").wstring(), L"wait-file", (dir_.path() / "stop").wstring(),
         test_support::PatienceMsW(30s)});
    // If the child did not start, process_ stays empty and ready_ stays false. Every test that
    // uses the peer asserts ready() before running anything.
    if (started.process) process_.emplace(std::move(*started.process));
    // The && skips the wait when there is no process. Otherwise readiness means the "ready" file
    // appeared within Patience(10s).
    ready_ = process_ && WaitFor([&] { return fs::exists(dir_.path() / "ready"); }, Patience(10s));
  }
  ~StorePeer() {
    // Creating the "stop" file ends the peer's wait-file step. The destructor then waits up to
    // Patience(10s) for the child to exit.
    std::ofstream(dir_.path() / "stop") << "";
    if (process_) process_->Wait(Patience(10s));
  }
  bool ready() const { return ready_; }
  // The data of the show requests once `count` arrived (empty when they did not).
  std::vector<json> WaitForShows(size_t count) const {
    // Declared outside the lambda, so the caller receives what the last poll read.
    std::vector<json> shows;
    WaitFor(
        [&] {
          // Each poll rereads the whole file from its start, so clearing first keeps earlier
          // polls' lines from being counted twice.
          shows.clear();
          std::ifstream in(dir_.path() / "store.jsonl");
          // Each line is one JSON record, and only its "data" member is kept. These are the show
          // parameters that the tests compare.
          for (std::string line; std::getline(in, line);) shows.push_back(json::parse(line)["data"]);
          // With count 0 the first poll already succeeds. The no-request check relies on this, and
          // it reads only what had arrived by then.
          return shows.size() >= count;
        },
        Patience(10s));
    return shows;
  }

 private:
  // Holds the record file and the "ready" and "stop" signal files. As the first member it is
  // destroyed last, after the destructor body has waited for the child.
  test_support::TempDir dir_;
  std::optional<platform::process::Process> process_;
  bool ready_ = false;
};

// Each test, and each case of the looping tests (which call SetUp again), starts from a fresh
// install path, fresh registry values, options, report sink and shortcuts.
class ReinstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so every SetUp call in the process gets its own folder: C:\r1\Playnook, then
    // C:\r2\Playnook, and so on. Module and backup paths therefore never carry over between cases.
    static int counter = 0;
    MultiInst& mi = MultiInst::GetInstance();
    install_ = L"C:\\r" + std::to_wstring(++counter) + L"\\Playnook";
    ASSERT_TRUE(mi.SetInstallPath(install_));
    base::RegWriteString(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentEmulator), L"Version", kVersion);
    // The client type is read from HKCU first: an earlier test's value there is not this test's.
    for (auto root : {base::kHkeyCurrentUser, base::kHkeyLocalMachine}) {
      // Both roots get 0, so neither an HKCU nor an HKLM leftover decides the client type.
      base::RegWriteQword(root, mi.product_key(), L"ClientType", 0);
    }
    for (auto root : {base::kHkeyLocalMachine, base::kHkeyClassesRoot}) {
      // Removes HKCR\Playnook and the HKLM uninstall key. The URL-scheme and uninstall checks then
      // see only what this run wrote.
      base::RegDeleteKeyTree(root, root == base::kHkeyClassesRoot ? L"Playnook" : kUninstallKey);
    }
    InstallerOptions& c = GlobalConfig::GetInstance().MutableOptionsForTesting();
    c.show_install_tips = false;
    c.install_config.create_desktop_link = 1;
    c.install_config.create_start_menu_link = 1;
    // Pull-up type 1 is the value for which the first test expects a request for both the tray and
    // the main window.
    c.install_config.pullup_type = 1;
    c.install_config.cobblet_main_version = WideToUtf8(kVersion);
    // Reset because the failure cases expect kInstSwitchModeFailed here and the success test
    // expects 0.
    GlobalConfig::GetInstance().session().exit_code = 0;
    // Clears any forced Windows version. Tests that need one set it after SetUp.
    SetNtVersionForTesting(std::nullopt);
    // A new recording sink on each SetUp, so EventWithCode sees only events reported since then,
    // including per case in the looping tests.
    sdk_ = std::make_shared<RecordingSdk>();
    cobblet_report::Reporter::SetSdkForTesting(sdk_);
    cobblet_report::Reporter::Instance().ResetForTesting();
    // The shortcuts of an earlier test of this process are not this test's.
    for (int folder : {base::kCsidlDesktop, base::kCsidlCommonPrograms}) {
      // Without this, the shortcut-absence checks could fail on a link created by an earlier
      // test's switch.
      fs::remove(Native(*base::GetShellFolderPath(folder) + L"\\墨帆玩舍-畅玩手机游戏.lnk"));
    }
  }
  void TearDown() override {
    // Unhooks the recording sink and the forced version so later tests in the process start
    // without them.
    cobblet_report::Reporter::SetSdkForTesting(nullptr);
    SetNtVersionForTesting(std::nullopt);
  }

  // Both paths are recomputed from the current install path on every call, so they follow
  // SetInstallPath, as in the read-only test.
  fs::path Module() const { return Native(GetStoreUiDllPath()); }
  fs::path Backup() const { return Native(GetStoreUiBackupPath()); }
  void WriteBackup(const std::string& bytes) const {
    fs::create_directories(Backup().parent_path());
    // remove_all clears whatever an earlier case left at the backup path (folder, link or FIFO)
    // before the regular file is written.
    fs::remove_all(Backup());
    std::ofstream(Backup(), std::ios::binary) << bytes;
  }
  int32_t Run() {
    // A new front end for each run, so Codes() reflects only this run's notifications.
    front_ = std::make_shared<RecordingFrontEnd>();
    Reinstall worker(front_);
    return worker.Main();
  }
  bool EventWithCode(const std::string& name, const std::string& code) const {
    for (const auto& e : sdk_->Events()) {
      // Matches only events with this exact name whose error_code parameter equals the string
      // exactly. Events without error_code are skipped.
      if (e.name == name && e.params.count("error_code") && e.params.at("error_code") == code) return true;
    }
    return false;
  }
  // Installs a product stand-in as a registration program; it records its arguments and exits
  // with `exit_code`.
  static fs::path PlaceRecorder(const std::wstring& windows_path, int exit_code) {
    const fs::path path = Native(windows_path);
    fs::create_directories(path.parent_path());
    fs::copy_file(fs::path(PRODUCT_PEERS_DIR) / "Uninstall.exe", path, fs::copy_options::overwrite_existing);
    // Removing the old record means Records() sees only runs made after this call.
    fs::remove(path.string() + ".record");
    std::ofstream(path.string() + ".exit") << exit_code;
    return path;
  }
  static std::vector<json> Records(const fs::path& program) {
    std::vector<json> records;
    // A program that never ran has no record file, so the loop reads nothing and the result is
    // empty. The "does not run" cases rely on this.
    std::ifstream in(program.string() + ".record");
    for (std::string line; std::getline(in, line);) records.push_back(json::parse(line)["argv"]);
    return records;
  }

  std::wstring install_;
  std::shared_ptr<RecordingFrontEnd> front_;
  std::shared_ptr<RecordingSdk> sdk_;
};

TEST_F(ReinstallTest, SwitchRestoresEveryItemAndAsksTheStoreToShow) {
  StorePeer store;
  ASSERT_TRUE(store.ready());
  WriteBackup(kModuleBytes);
  // The module must be absent beforehand, so the module found afterwards comes from the backup.
  ASSERT_FALSE(fs::exists(Module()));
  // Build 22631 selects the Windows 11 path, so both the Windows 11 program and regsvr32 are
  // expected to run.
  SetNtVersionForTesting(NtVersion{10, 0, 22631});
  const fs::path win11 = PlaceRecorder(GetWin11ContextMenuAppPath(), 0);
  const fs::path regsvr32 = PlaceRecorder(GetRegsvr32Path(), 0);

  ASSERT_EQ(Run(), kInstSuccess);
  EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), 0);
  // Codes() folds only repeated progress codes, and this list has none, so not a single progress
  // notice may be sent.
  EXPECT_EQ(front_->Codes(), (std::vector<int32_t>{kCtrlStarted, kCtrlInstallStarted, kCtrlInstalled, kCtrlComplete}));

  // The module is the backup's copy, readable by the product, with nothing left beside it.
  EXPECT_EQ(ReadFile(Module()), kModuleBytes);
  // The backup is kept, so the module is copied rather than moved. No ".restoring" temporary may
  // remain, and others_read must be set on the module.
  EXPECT_TRUE(fs::exists(Backup()));
  EXPECT_FALSE(fs::exists(Module().string() + ".restoring"));
  EXPECT_EQ(fs::status(Module()).permissions() & fs::perms::others_read, fs::perms::others_read);

  // Shortcuts to the launcher: desktop (from 2) and start menu (from 4).
  const std::wstring link = L"\\墨帆玩舍-畅玩手机游戏.lnk";
  auto desktop = platform::shell::LoadShellLink(*base::GetShellFolderPath(base::kCsidlDesktop) + link);
  auto start_menu = platform::shell::LoadShellLink(*base::GetShellFolderPath(base::kCsidlCommonPrograms) + link);
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(start_menu);
  EXPECT_NE(desktop->target.find(L"PlaynookLauncher.exe"), std::wstring::npos);
  EXPECT_NE(desktop->arguments.find(L"--from \"2\""), std::wstring::npos);
  EXPECT_NE(start_menu->arguments.find(L"--from \"4\""), std::wstring::npos);

  // The .apk association, the uninstall entry with the version, the URL scheme.
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, L"Software\\Classes\\.apk", L"", L""), L"Cobblet.apk");
  EXPECT_NE(base::RegReadString(base::kHkeyLocalMachine, L"Software\\Classes\\Cobblet.apk\\shell\\open\\command", L"",
                                L"")
                .find(L"PlaynookLauncher.exe"),
            std::wstring::npos);
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, kUninstallKey, L"DisplayVersion", L""), kVersion);
  // Built from install_, so the expected string changes with SetUp's counter.
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, kUninstallKey, L"UninstallString", L""),
            L"\"" + install_ + L"\\Application\\Uninstall.exe\" --oem-uninstall=0 --uninstall-entry=2");
  EXPECT_TRUE(KeyExists(platform::registry::Root::kClassesRoot, L"Playnook\\shell\\open\\command"));

  // The context menu of Windows 11: its program and the extension's registration.
  EXPECT_EQ(Records(win11), std::vector<json>{json::array({"/i"})});
  EXPECT_EQ(Records(regsvr32), std::vector<json>{json::array({"/s", WideToUtf8(GetContextMenuExtPath())})});

  // The store was asked to show its tray and main window (pull-up type 1).
  const auto shows = store.WaitForShows(1);
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0], (json{{"show_tray", true}, {"show_main_window", true}}));

  // The completion event carries error_code "0" on success.
  EXPECT_TRUE(EventWithCode("installer_install_complete", "0"));
}

TEST_F(ReinstallTest, ShowRequestFollowsThePullUpType) {
  StorePeer store;
  ASSERT_TRUE(store.ready());
  struct Case {
    std::optional<int> pullup_type;
    json expected;
  } cases[] = {
      {0, {{"show_tray", false}, {"show_main_window", true}}},
      {1, {{"show_tray", true}, {"show_main_window", true}}},
      {2, {{"show_tray", false}, {"show_main_window", true}}},
      {3, {{"show_tray", false}, {"show_main_window", false}}},
      {std::nullopt, {{"show_tray", true}, {"show_main_window", true}}},  // the install source's default: 1
  };
  for (const Case& c : cases) {
    // Arguments are desktop, start menu and pull-up type. Each request must be sent successfully.
    // Per the table, 0 and 2 show only the main window, 1 shows both, 3 shows neither, and an
    // absent type acts as 1.
    EXPECT_TRUE(SendStoreShowRequest(MakeSwitchModeOptions(1, 1, c.pullup_type)));
  }
  const auto shows = store.WaitForShows(std::size(cases));
  ASSERT_EQ(shows.size(), std::size(cases));
  // Handlers run on threads of their own: compare as a multiset.
  std::vector<json> expected;
  for (const Case& c : cases) expected.push_back(c.expected);
  auto sorted = [](std::vector<json> v) {
    // Sorting both sides by their dump() text gives the same order for equal multisets, whatever
    // order the handlers recorded them in.
    std::sort(v.begin(), v.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return v;
  };
  EXPECT_EQ(sorted(shows), sorted(expected));

  // A member that is absent is not written at all.
  EXPECT_EQ(json(StoreShowParams{std::nullopt, false}), (json{{"show_main_window", false}}));
  EXPECT_EQ(json(StoreShowParams{}), json::object());
}

TEST_F(ReinstallTest, LinkSwitchesComeFromTheInstallSource) {
  struct Case {
    std::optional<uint32_t> desktop, start_menu;
    bool want_desktop, want_start_menu;
  } cases[] = {{1, 1, true, true}, {0, 1, false, true}, {1, 0, true, false}, {2, 2, false, false},
               {std::nullopt, std::nullopt, true, true}};
  for (const Case& c : cases) {
    // Per the table, 1 or an absent value creates the link, while 0 and 2 do not.
    const SwitchModeOptions o = MakeSwitchModeOptions(c.desktop, c.start_menu, 1);
    EXPECT_EQ(o.create_desktop_link, c.want_desktop);
    EXPECT_EQ(o.create_start_menu_link, c.want_start_menu);
  }
  // Unticked links are not created by the switch.
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_config.create_desktop_link = 0;
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_config.create_start_menu_link = 0;
  WriteBackup(kModuleBytes);
  ASSERT_EQ(Run(), kInstSuccess);
  const std::wstring link = L"\\墨帆玩舍-畅玩手机游戏.lnk";
  EXPECT_FALSE(platform::shell::LoadShellLink(*base::GetShellFolderPath(base::kCsidlDesktop) + link));
  EXPECT_FALSE(platform::shell::LoadShellLink(*base::GetShellFolderPath(base::kCsidlCommonPrograms) + link));
}

TEST_F(ReinstallTest, QueryAfterTheSwitchGivesItsCode) {
  // Two peers under named roles: one answers query 70001, the other receives it and stays silent.
  test_support::TempDir dir;
  std::vector<platform::process::Process> peers;
  // Two peers are started. Only the first gets the "answer" prefix, which replies {"state":1} to
  // query 70001.
  for (const auto& [role, answer] : {std::pair{L"10014", true}, std::pair{L"10017", false}}) {
    const fs::path ready = dir.path() / (std::string("ready") + (answer ? "1" : "2"));
    std::vector<std::wstring> args = {L"join", role, L"touch", ready.wstring(), L"wait-file",
                                      (dir.path() / "stop").wstring(), test_support::PatienceMsW(30s)};
    if (answer) args.insert(args.begin(), {L"answer", L"70001", L"{\"state\":1}"});
    auto started = test_support::StartChild(fs::path(IPC_PEER_PATH).wstring(), args);
    ASSERT_TRUE(started.process);
    peers.push_back(std::move(*started.process));
    // Each peer must be ready before the next one starts and before any query is made.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }, Patience(10s)));
  }
  struct Case {
    const char* name;
    ipc::ClientType to;
    std::uint64_t timeout_ms;
    int32_t code;
    json answer;
  } cases[] = {
      {"the switch's own target has no channel: never sent", kSwitchQueryRole, kSwitchQueryTimeoutMs,
       ipc::kQueryNotSent, nullptr},
      {"a peer that answers", ipc::kDAVoriHeadless, 5000, ipc::kQueryReplied, {{"state", 1}}},
      {"a peer that does not answer", ipc::kPlaynookVm, 200, ipc::kQueryTimedOut, nullptr},
      {"a named role nobody serves", ipc::kPralSetup, 200, ipc::kQueryNotSent, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The silent peer's case uses a 200 ms timeout to get kQueryTimedOut quickly. The answering
    // peer gets 5000 ms to reply.
    const ipc::IpcQueryResult r = QueryAfterSwitch(c.to, c.timeout_ms);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.answer, c.answer);
  }
  // One stop file ends both peers' waits. Each is then waited for.
  std::ofstream(dir.path() / "stop") << "";
  for (auto& p : peers) p.Wait(Patience(10s));
}

TEST_F(ReinstallTest, ContextMenuFollowsTheWindowsVersion) {
  WriteBackup(kModuleBytes);
  struct Case {
    const char* name;
    std::optional<NtVersion> version;
    int win11_exit, regsvr32_exit;
    bool win11_present;
    bool win11_runs, regsvr32_runs, result;
  } cases[] = {
      {"no Windows version: nothing runs", std::nullopt, 0, 0, true, false, false, true},
      {"Windows 7", NtVersion{6, 1, 7601}, 0, 0, true, false, false, true},
      {"Windows 8.1 preview (6.4)", NtVersion{6, 4, 9600}, 0, 0, true, false, true, true},
      {"Windows 10", NtVersion{10, 0, 19045}, 0, 0, true, false, true, true},
      {"Windows 11", NtVersion{10, 0, 22631}, 0, 0, true, true, true, true},
      {"build with high bits", NtVersion{10, 0, 0xF0000000u | 22000u}, 0, 0, true, true, true, true},
      {"Windows 11, regsvr32 fails", NtVersion{10, 0, 22631}, 0, 3, true, true, true, false},
      {"Windows 11, its program fails", NtVersion{10, 0, 22631}, 1, 0, true, true, true, false},
      {"Windows 11, its program missing", NtVersion{10, 0, 22631}, 0, 0, false, false, true, false},
  };
  // Per the table, no version or 6.1 runs nothing and still succeeds, 6.4 and 10.0.19045 run only
  // regsvr32, and build 22631 also runs the Windows 11 program. A build with its top four bits set
  // must count as 22000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path win11 = PlaceRecorder(GetWin11ContextMenuAppPath(), c.win11_exit);
    // A missing Windows 11 program fails the result without a run, but regsvr32 still runs.
    if (!c.win11_present) fs::remove(win11);
    const fs::path regsvr32 = PlaceRecorder(GetRegsvr32Path(), c.regsvr32_exit);
    SetNtVersionForTesting(c.version);
    EXPECT_EQ(RegisterContextMenu(), c.result);
    EXPECT_EQ(Records(win11).size(), c.win11_runs ? 1u : 0u);
    if (c.win11_runs) {
      EXPECT_EQ(Records(win11)[0], json::array({"/i"}));
    }
    // ASSERT rather than EXPECT, so Records(regsvr32)[0] is never read when no record exists.
    ASSERT_EQ(Records(regsvr32).size(), c.regsvr32_runs ? 1u : 0u);
    if (c.regsvr32_runs) {
      EXPECT_EQ(Records(regsvr32)[0], json::array({"/s", WideToUtf8(GetContextMenuExtPath())}));
    }
  }
  // The assistant's extension, when present, is registered too, by regsvr32 (after the
  // context-menu extension); its result changes nothing.
  const std::string assistant = WideToUtf8(GetAiAssistantContextMenuPath());
  // Creating this file makes the assistant's extension present for the remaining checks.
  std::ofstream(Native(GetAiAssistantContextMenuPath())) << "dll";
  SetNtVersionForTesting(NtVersion{10, 0, 19045});
  fs::path regsvr32 = PlaceRecorder(GetRegsvr32Path(), 0);
  EXPECT_TRUE(RegisterContextMenu());
  // On Windows 10 regsvr32 runs twice, the context-menu extension first and the assistant second.
  EXPECT_EQ(Records(regsvr32), (std::vector<json>{json::array({"/s", WideToUtf8(GetContextMenuExtPath())}),
                                                  json::array({"/s", assistant})}));
  SetNtVersionForTesting(NtVersion{6, 1, 7601});
  // On 6.1 only the assistant is registered. Its regsvr32 exit code 3 still leaves the result
  // true.
  regsvr32 = PlaceRecorder(GetRegsvr32Path(), 3);
  EXPECT_TRUE(RegisterContextMenu());
  EXPECT_EQ(Records(regsvr32), (std::vector<json>{json::array({"/s", assistant})}));
  // A failed registration does not fail the switch.
  SetNtVersionForTesting(NtVersion{10, 0, 22631});
  PlaceRecorder(GetRegsvr32Path(), 5);
  // regsvr32 exiting with 5 on Windows 11 still lets the switch succeed and restore the module.
  EXPECT_EQ(Run(), kInstSuccess);
  EXPECT_EQ(ReadFile(Module()), kModuleBytes);
}

TEST_F(ReinstallTest, UnusableBackupFailsTheSwitchAndLeavesNoModule) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& backup)> prepare;
    const char* logged;
  } cases[] = {
      {"backup missing", [](const fs::path& b) { fs::remove_all(b); }, "the backup is missing"},
      {"backup is a link to a real file",
       [](const fs::path& b) {
         fs::remove_all(b);
         // The link points at a file holding the right bytes, so the link itself, not its content,
         // must be rejected.
         std::ofstream(b.string() + ".target") << kModuleBytes;
         fs::create_symlink(b.string() + ".target", b);
       },
       "the backup is a link"},
      {"backup is a folder",
       [](const fs::path& b) {
         fs::remove_all(b);
         fs::create_directories(b / "inner");
       },
       "the backup is not a regular file"},
      {"backup is a FIFO",
       [](const fs::path& b) {
         fs::remove_all(b);
         ::mkfifo(b.c_str(), 0600);
       },
       "the backup is not a regular file"},
  };
  // One peer serves every case. The final check shows that not a single case sent a show request.
  StorePeer store;
  ASSERT_TRUE(store.ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-runs SetUp for a new install path, sink, options and exit code per case.
    SetUp();
    fs::create_directories(Backup().parent_path());
    c.prepare(Backup());
    // Logged() searches only lines written after this mark, so each case checks its own log.
    const size_t mark = test_log::Mark();
    EXPECT_EQ(Run(), kInstSwitchModeFailed);
    EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), kInstSwitchModeFailed);
    // Neither kCtrlInstalled nor kCtrlComplete may follow the error.
    EXPECT_EQ(front_->Codes(), (std::vector<int32_t>{kCtrlStarted, kCtrlInstallStarted, kCtrlError}));
    EXPECT_TRUE(test_log::Logged(mark, c.logged));
    EXPECT_TRUE(test_log::Logged(mark, "switch to normal mode fail"));
    EXPECT_TRUE(EventWithCode("qv_error", "107"));
    // Both error events carry the code 107.
    EXPECT_TRUE(EventWithCode("installer_install_complete", "107"));
    // Nothing of the switch happened: no module (not even an empty one), no entry, no request.
    std::error_code ec;
    // symlink_status makes a dangling link count as present too, and ec keeps the call from
    // throwing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Module(), ec)));
    EXPECT_FALSE(fs::exists(Module().string() + ".restoring"));
    EXPECT_FALSE(KeyExists(platform::registry::Root::kLocalMachine, kUninstallKey));
  }
  EXPECT_TRUE(store.WaitForShows(0).empty());
}

TEST_F(ReinstallTest, ReadOnlyInstallFolderFailsWithoutAHalfModule) {
  const fs::path drive_d = platform::machine::FindDrive(L'D')->native;
  // Drive D is replaced by a tmpfs mount. Where that is not permitted, the test is skipped.
  test_support::TmpfsMount mount(drive_d, 1024);
  if (!mount.mounted()) GTEST_SKIP() << "mounting tmpfs is not allowed here";
  ASSERT_TRUE(MultiInst::GetInstance().SetInstallPath(L"D:\\Playnook"));
  // The module's folder exists before the mount turns read-only, so the failure comes from
  // writing, not from a missing directory.
  fs::create_directories(Module().parent_path());
  ASSERT_TRUE(mount.MakeReadOnly());
  WriteBackup(kModuleBytes);
  const size_t mark = test_log::Mark();
  EXPECT_EQ(Run(), kInstSwitchModeFailed);
  EXPECT_TRUE(test_log::Logged(mark, "restore store ui module fail"));
  // The log must carry the system's error text as well as the step's own message.
  EXPECT_TRUE(test_log::Logged(mark, "Read-only file system"));
  EXPECT_FALSE(fs::exists(Module()));
  EXPECT_FALSE(fs::exists(Module().string() + ".restoring"));
  EXPECT_FALSE(KeyExists(platform::registry::Root::kLocalMachine, kUninstallKey));
}

TEST_F(ReinstallTest, WhatIsAlreadyAtTheModulePathIsReplacedNeverWrittenThrough) {
  // `victim`: a file elsewhere that a planted link points at; it must keep its bytes.
  struct Case {
    const char* name;
    std::function<void(const fs::path& module, const fs::path& victim)> prepare;
  } cases[] = {
      {"an empty module from an earlier switch",
       [](const fs::path& m, const fs::path&) { std::ofstream(m, std::ios::binary) << ""; }},
      {"a link at the module's path", [](const fs::path& m, const fs::path& v) { fs::create_symlink(v, m); }},
      {"a stale temporary copy that is a link",
       [](const fs::path& m, const fs::path& v) { fs::create_symlink(v, m.string() + ".restoring"); }},
  };
  test_support::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Rewritten for each case, because an earlier case's planted link must not have been written
    // through.
    std::ofstream(victim) << "keep";
    fs::create_directories(Module().parent_path());
    c.prepare(Module(), victim);
    // Written after prepare, so the planted item never touches the backup itself.
    WriteBackup(kModuleBytes);
    ASSERT_EQ(Run(), kInstSuccess);
    // Whatever was planted is replaced by a regular file holding the backup's bytes, and no
    // ".restoring" entry of any kind may remain.
    EXPECT_FALSE(fs::is_symlink(Module()));
    EXPECT_EQ(ReadFile(Module()), kModuleBytes);
    EXPECT_EQ(ReadFile(victim), "keep");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Module().string() + ".restoring", ec)));
  }
}

TEST_F(ReinstallTest, StopPauseAndResumeDoNotTouchTheSwitch) {
  WriteBackup(kModuleBytes);
  front_ = std::make_shared<RecordingFrontEnd>();
  Reinstall worker(front_);
  // All three controls are called before Main. The worker must not count as stopped, must finish
  // with success and must end in kCtrlComplete.
  worker.Stop();
  worker.Pause();
  worker.Resume();
  EXPECT_FALSE(worker.stopped());
  EXPECT_EQ(worker.Main(), kInstSuccess);
  EXPECT_EQ(worker.state(), kCtrlComplete);
  EXPECT_EQ(ReadFile(Module()), kModuleBytes);
}

}  // namespace
