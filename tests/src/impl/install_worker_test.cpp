// The install worker end to end: the client-update answer from the devbackend, archives built
// from the product stand-ins and served with ranges on loopback, the archive tool embedded as
// a resource, the real registry hives of a fresh machine and the store's SDK process played
// by ipc_peer.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "libs/md5/md5.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/retry_call.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/sqlite/config_table.h"
#include "src/common/sqlite/install_state_table.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "tests/common/webclient/network_test_env.h"
#include "tests/src/impl/install_worker_env.h"
#include "tests/src/impl/recording_front_end.h"
#include "tests/src/log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/tmpfs_mount.h"
#include "tests/support/wait_for.h"
#include "src/common/sqlite/oem_counter.h"
#include "tests/support/scoped_options.h"
#include "tools/devbackend/components/component_set.h"
#include "tools/devbackend/range_server/range_server.h"

// Reaches the speed strategy, which the downloader's speed task calls once a second.
class InstallTestPeer {
 public:
  explicit InstallTestPeer(Install& install) : install_(install) {
    install_.downloader_ = std::make_unique<ranger::Ranger>();
  }
  bool Strategy(int64_t bytes, std::atomic<double>& offset) { return install_.SpeedBasedRetryStrategy(bytes, offset); }

 private:
  Install& install_;
};

namespace {

// One process runs many installs: each test starts from the same configuration.
const bool kConfigReset = test_support::ResetConfigBetweenTests() &&
                          test_support::ResetAfterEachTest([] { oem::OemCounter::GetInstance().done = false; });

using namespace worker_test;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WorkerEnvironment);

TEST_F(InstallWorkerTest, FullInstallWritesTheProductAndTellsEveryStep) {
  GlobalConfig::GetInstance().MutableOptionsForTesting().engine_type = 1;  // the box and the image too
  SetAnswer(Answer("ok"));
  test_support::TempDir peer_dir;
  const fs::path record = peer_dir.path() / "statuses";
  const fs::path ready = peer_dir.path() / "ready";
  const fs::path stop = peer_dir.path() / "stop";
  auto started = test_support::StartChild(
      fs::path(IPC_PEER_PATH).wstring(),
      {L"record", record.wstring(), L"80001", L"join", L"20001", L"touch", ready.wstring(), L"wait-file",
       stop.wstring(), test_support::PatienceMsW(30s)});
  ASSERT_TRUE(started.process) << started.error;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }, test_support::Patience(10s)));

  ASSERT_EQ(Run(0), kInstSuccess);
  EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), 0);
  EXPECT_EQ(worker_->state(), kCtrlComplete);

  // The front end heard every step; the installing steps count 1..3 of 3.
  std::vector<int32_t> codes = front_->Codes();
  std::vector<int32_t> without_progress;
  for (int32_t c : codes) {
    if (c != kCtrlDownloadProgress) without_progress.push_back(c);
  }
  EXPECT_EQ(without_progress, (std::vector<int32_t>{1, 5, 6, 6, 6, 7, 8}));
  for (const auto& i : front_->Infos()) {
    if (i.code == kCtrlInstalling) {
      EXPECT_EQ(i.count, 3u);
    }
  }

  // Each selected component was extracted and its setup run with the exact options, while the
  // install mark was held.
  for (const std::string name : {"PlaynookEmulator", "PlaynookBox", "PlaynookImage"}) {
    json setup = json::parse(ReadFile(ExtractDir(name) / "setup_record.json"));
    EXPECT_EQ(setup["argv"], json({"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link",
                                   "1"}))
        << name;
    EXPECT_TRUE(setup["install_mark_held"].get<bool>()) << name;
  }
  EXPECT_FALSE(fs::exists(ExtractDir("ZelqRuntime")));
  EXPECT_EQ(Archives(), (std::set<std::string>{"PlaynookEmulator", "PlaynookBox", "PlaynookImage"}));

  // Registry values.
  MultiInst& mi = MultiInst::GetInstance();
  const std::wstring key = mi.GetRegistryKey(kComponentMain);
  const auto HKLM = base::kHkeyLocalMachine;
  const auto HKCU = base::kHkeyCurrentUser;
  EXPECT_EQ(base::RegReadString(HKLM, key, L"InstallPath", L""), base_ + L"\\Playnook");
  EXPECT_EQ(base::RegReadString(HKLM, key, L"PlaynookData", L""), base_ + L"\\PlaynookData");
  EXPECT_EQ(base::RegReadQword(HKCU, mi.GetRegistryKey(kComponentEmulator), L"BrandCode", 9), 0u);
  EXPECT_EQ(base::RegReadQword(HKLM, key, L"ClientType", 9), 0u);  // box and image both present
  EXPECT_EQ(base::RegReadQword(HKCU, key, L"ClientType", 9), 0u);
  EXPECT_EQ(base::RegReadString(HKLM, key, L"ExperimentId", L""), L"exp-7");
  EXPECT_EQ(base::RegReadString(HKLM, key, L"Version", L""), Utf8ToWide(kVersion));
  EXPECT_EQ(base::RegReadString(HKCU, key, L"Version", L""), Utf8ToWide(kVersion));
  EXPECT_EQ(base::RegReadQword(HKLM, mi.GetSettingsRegistryKey(), L"CobbletAutoStartSwitch", 9), 1u);
  EXPECT_NE(base::RegReadQword(HKLM, key, L"OemCounter", 0), 0u);

  // The uninstall entry and the URL scheme point at programs the setup put in place.
  const std::wstring app = mi.GetComponentPath(kComponentEmulator, false);
  const std::wstring uninstaller = app + L"\\Uninstall.exe";
  EXPECT_EQ(base::RegReadString(HKLM, kUninstallKey, L"UninstallString", L""),
            L"\"" + uninstaller + L"\" --oem-uninstall=0 --uninstall-entry=2");
  EXPECT_EQ(base::RegReadString(HKLM, kUninstallKey, L"DisplayIcon", L""), uninstaller);
  EXPECT_EQ(base::RegReadString(HKLM, kUninstallKey, L"DisplayName", L""), L"墨帆玩舍");
  EXPECT_EQ(base::RegReadString(HKLM, kUninstallKey, L"DisplayVersion", L""), Utf8ToWide(kVersion));
  EXPECT_TRUE(fs::exists(Native(uninstaller))) << ReadFile(ExtractDir("PlaynookEmulator") / "setup_record.json");
  EXPECT_TRUE(fs::exists(Native(app + L"\\PlaynookLauncher.exe")));
  EXPECT_NE(base::RegReadString(base::kHkeyClassesRoot, L"Playnook\\shell\\open\\command", L"", L"")
                .find(app + L"\\PlaynookLauncher.exe"),
            std::wstring::npos);

  // MAIN_VERSION in the engine's versioned folder.
  EXPECT_EQ(ReadFile(Native(mi.GetComponentVersionPath(kComponentEmulator, false)) / "MAIN_VERSION"), kVersion);

  // The statuses reached the store's SDK process in order; the kept row is "Installed". The last
  // one may still be on its way through the peer's handler threads.
  WaitFor([&] {
    const std::vector<std::string> words = StatusWords(record);
    return !words.empty() && words.back() == "Installed";
  }, test_support::Patience(10s));
  std::ofstream(stop) << "x";
  EXPECT_EQ(started.process->Wait(test_support::Patience(10s)), 0u);
  EXPECT_EQ(StatusWords(record), (std::vector<std::string>{"INIT", "active", "complete", "BeginInstall",
                                                            "Installing", "Installed"}));
  SQLite::Database db(platform::machine::ToNativePath(GetInstallStatesDbPath()).string());
  SQLite::Statement q(db, "SELECT install_state FROM install_states WHERE package_name=?");
  q.bind(1, kAppId);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(json::parse(q.getColumn(0).getString())["status"], "Installed");
}

TEST_F(InstallWorkerTest, SelectionFollowsEngineTypeClientTypeAndFullInstall) {
  struct Case {
    int engine_type;
    int client_type;
    bool full;
    std::set<std::string> expected;
  } cases[] = {
      {0, -1, false, {"PlaynookEmulator"}},
      {1, -1, false, {"PlaynookEmulator", "PlaynookBox", "PlaynookImage"}},
      {0, 4, false, {"PlaynookEmulator", "ZelqRuntime"}},
      {2, -1, false, {"PlaynookEmulator", "ZelqRuntime"}},
      {0, -1, true, {"PlaynookEmulator", "PlaynookBox", "PlaynookImage", "ZelqRuntime"}},
  };
  SetAnswer(Answer("ok"));
  for (const Case& c : cases) {
    SetUp();
    SetAnswer(Answer("ok"));
    GlobalConfig::GetInstance().MutableOptionsForTesting().engine_type = c.engine_type;
    GlobalConfig::GetInstance().MutableOptionsForTesting().install_config.client_type = c.client_type;
    GlobalConfig::GetInstance().MutableOptionsForTesting().full_install = c.full;
    EXPECT_EQ(Run(1), kInstSuccess);
    EXPECT_EQ(Archives(), c.expected) << c.engine_type << " " << c.client_type << " " << c.full;
    EXPECT_EQ(worker_->state(), kCtrlComplete);
    EXPECT_FALSE(fs::exists(ExtractDir("PlaynookEmulator")));  // download only
  }
}

TEST_F(InstallWorkerTest, CachedArchivesWithTheirDigestAreNotFetchedAgain) {
  SetAnswer(Answer("ok"));
  ASSERT_EQ(Run(1), kInstSuccess);
  ASSERT_GT(Gets("PlaynookEmulator"), 0u);
  g_archives->server.ClearLog();
  ASSERT_EQ(Run(1), kInstSuccess);
  EXPECT_TRUE(g_archives->server.Log().empty());

  // A wrong digest: deleted by the cache test and fetched again.
  const fs::path archive = ComponentDir() / "PlaynookEmulator.7z";
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << "tampered";
  ASSERT_EQ(Run(0), kInstSuccess);
  EXPECT_GT(Gets("PlaynookEmulator"), 0u);
  EXPECT_EQ(FileMd5(archive), Set("ok")[0].md5);
}

// Only a regular file at an archive's path counts as the archive: anything else there (a folder
// with contents, a link) is removed, as a name, and the archive fetched, so nothing in the way
// outlasts the run; what cannot be removed fails the run at once, naming the path.
TEST_F(InstallWorkerTest, WhatIsNoFileAtAnArchivePathIsRemovedOrNamed) {
  struct Case {
    const char* name;
    // Puts it at `archive`; false when that is not possible here.
    std::function<bool(const fs::path& archive, const fs::path& outside)> arrange;
    int32_t expected;
  };
  std::optional<test_support::TmpfsMount> mount;
  const Case cases[] = {
      {"a folder with contents",
       [](const fs::path& archive, const fs::path&) {
         fs::create_directories(archive / "sub");
         std::ofstream(archive / "sub" / "file") << "x";
         return true;
       },
       kInstSuccess},
      {"a link to a file outside",
       [](const fs::path& archive, const fs::path& outside) {
         fs::create_symlink(outside / "file", archive);
         return true;
       },
       kInstSuccess},
      {"a link to a folder outside",
       [](const fs::path& archive, const fs::path& outside) {
         fs::create_symlink(outside, archive);
         return true;
       },
       kInstSuccess},
      // A read-only file system mounted there: nothing inside goes, nor the folder itself.
      {"a folder that cannot be removed",
       [&mount](const fs::path& archive, const fs::path&) {
         mount.emplace(archive, 64);
         if (!mount->mounted()) return false;
         std::ofstream(archive / "file") << "x";
         return mount->MakeReadOnly();
       },
       kInstDownloadFailed},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SetAnswer(Answer("ok"));
    front_ = std::make_shared<RecordingFrontEnd>();
    test_support::TempDir outside;
    std::ofstream(outside.path() / "file") << "outside";
    const fs::path archive = ComponentDir() / "PlaynookEmulator.7z";
    fs::create_directories(ComponentDir());
    if (!c.arrange(archive, outside.path())) {
      skipped += std::string(" ") + c.name;
      mount.reset();
      continue;
    }
    const size_t mark = test_log::Mark();
    EXPECT_EQ(Run(0), c.expected);
    EXPECT_EQ(test_support::ReadFile(outside.path() / "file"), "outside");
    if (c.expected == kInstSuccess) {
      const bool file = fs::is_regular_file(fs::symlink_status(archive));
      EXPECT_TRUE(file);
      if (file) {
        EXPECT_EQ(FileMd5(archive), Set("ok")[0].md5);
      }
      EXPECT_TRUE(fs::exists(ExtractDir("PlaynookEmulator") / "setup_record.json"));
    } else {
      // At once: nothing fetched, no retry, the path in the log.
      EXPECT_EQ(Gets("PlaynookEmulator"), 0u);
      EXPECT_EQ(sleeps_.load(), 0);
      EXPECT_TRUE(test_log::Logged(mark, archive.string()));
      EXPECT_EQ(front_->Codes().back(), kCtrlError);
      EXPECT_FALSE(ProductKeyExists());
    }
    mount.reset();
  }
  if (!skipped.empty()) GTEST_SKIP() << "not possible here:" << skipped;
}

TEST_F(InstallWorkerTest, EachFailurePointGivesItsCode) {
  struct Case {
    const char* name;
    std::function<json()> answer;
    int32_t expected;
    bool key_deleted;
    int retries = -1;  // the pauses between download attempts; -1: not checked
  } cases[] = {
      {"no answer", [] { return json{{"code", 5}, {"msg", "no"}}; }, kInstRequestFailed, true},
      {"download fails",
       [] {
         json a = Answer("ok");
         a["data"]["components"][0]["url"] = g_archives->server.Url("/missing/PlaynookEmulator.7z");
         return a;
       },
       kInstDownloadFailed, true},
      // Neither the segmented downloader nor the fallback writes more than the list gives.
      {"archive larger than listed",
       [] {
         json a = Answer("ok");
         a["data"]["components"][0]["size"] = a["data"]["components"][0]["size"].get<std::uint64_t>() - 1;
         return a;
       },
       kInstDownloadFailed, true, 0},
      {"digest differs",
       [] {
         json a = Answer("ok");
         a["data"]["components"][0]["md5"] = std::string(32, '0');
         return a;
       },
       kInstMd5Mismatch, true},
      // A failed install stage takes the product's key too: nothing is recorded as installed.
      {"corrupt archive", [] { return Answer("corrupt"); }, kInstExtractFailed, true},
      {"integrity", [] { return Answer("nointegrity"); }, kInstIntegrityFailed, true},
      {"entry leaves its folder", [] { return Answer("escape"); }, kInstExtractFailed, true},
      {"setup fails", [] { return Answer("setupfail"); }, kInstSetupFailed, true},
      {"no main version", [] { return Answer("ok", "1.0.0.0"); }, kInstRegistryFailed, true},
      {"path in a name",
       [] {
         json a = Answer("ok");
         a["data"]["components"][1]["name"] = "../../evil";
         return a;
       },
       kInstRequestFailed, true},
  };
  for (const Case& c : cases) {
    SetUp();
    SetAnswer(c.answer());
    front_ = std::make_shared<RecordingFrontEnd>();
    EXPECT_EQ(Run(0), c.expected) << c.name;
    if (c.retries >= 0) {
      EXPECT_EQ(sleeps_.load(), c.retries) << c.name;
    }
    EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), c.expected) << c.name;
    EXPECT_EQ(front_->Codes().back(), kCtrlError) << c.name;
    EXPECT_EQ(worker_->state(), kCtrlError) << c.name;
    EXPECT_EQ(ProductKeyExists(), !c.key_deleted) << c.name;
    if (c.expected == kInstDownloadFailed || c.expected == kInstMd5Mismatch) {
      // Neither an error page nor bytes with the wrong digest stay under the archive's name.
      EXPECT_EQ(Archives(), std::set<std::string>{}) << c.name;
    }
    for (const wchar_t* value : {L"InstallPath", L"PlaynookData"}) {
      EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, MultiInst::GetInstance().GetRegistryKey(kComponentMain),
                                    value, L"none"),
                L"none")
          << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(Native(L"C:\\evil.7z")));
  EXPECT_FALSE(fs::exists(ExtractDir("escaped.txt")));
}

TEST_F(InstallWorkerTest, UnwrittenProductRecordFailsTheInstall) {
  namespace reg = platform::registry;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* logged;
  } cases[] = {
      {"MAIN_VERSION cannot be made",
       [&] {
         // A folder holds the file's place in the engine's versioned folder.
         fs::create_directories(Native(base_ + L"\\Playnook\\Application\\" + Utf8ToWide(kVersion)) /
                                "MAIN_VERSION");
       },
       "[ERROR] create main_version file error"},
      {"client type not stored",
       [] {
         reg::SetWriteFaultHookForTesting([](reg::WriteOp op, reg::Root, std::wstring_view, std::wstring_view value) {
           return op == reg::WriteOp::kSetValue && value == L"ClientType" ? reg::Status::kRegistryIoFailed
                                                                         : reg::Status::kSuccess;
         });
       },
       "[ERROR] set client type failed"},
      {"experiment id not stored",
       [] {
         reg::SetWriteFaultHookForTesting([](reg::WriteOp op, reg::Root, std::wstring_view, std::wstring_view value) {
           return op == reg::WriteOp::kSetValue && value == L"ExperimentId" ? reg::Status::kRegistryIoFailed
                                                                           : reg::Status::kSuccess;
         });
       },
       "[ERROR] set experiment id failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SetAnswer(Answer("ok"));
    front_ = std::make_shared<RecordingFrontEnd>();
    c.arrange();
    const size_t mark = test_log::Mark();
    EXPECT_EQ(Run(0), kInstRegistryFailed);
    reg::SetWriteFaultHookForTesting(nullptr);
    EXPECT_TRUE(test_log::Logged(mark, c.logged));
    EXPECT_EQ(front_->Codes().back(), kCtrlError);
    EXPECT_FALSE(ProductKeyExists());
    EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, kUninstallKey, L"DisplayVersion", L"none"), L"none");
  }
}

TEST_F(InstallWorkerTest, FullOrReadOnlyInstallDriveFailsAndSaysWhy) {
  // D: of the machine is a small tmpfs of the test's own.
  const fs::path drive_d = platform::machine::FindDrive(L'D')->native;
  struct Case {
    const char* name;
    uint64_t size_kib;
    bool read_only;
    bool downloads_on_d;  // the component folder on D: too, else only the install folder
    int32_t expected;
    const char* logged;
  } cases[] = {
      {"read-only drive", 1024, true, true, kInstDownloadFailed, "cannot be stored: drive D: is read-only"},
      {"no room for the archive", 16, false, true, kInstDownloadFailed, "cannot be stored: no space left on drive D:"},
      {"no room for the program files", 16, false, false, kInstSetupFailed, "execute setup fail, code: 93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    test_support::TmpfsMount mount(drive_d, c.size_kib);
    if (!mount.mounted()) GTEST_SKIP() << "mounting tmpfs is not allowed here";
    if (c.read_only) {
      ASSERT_TRUE(mount.MakeReadOnly());
    }
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.session().SetInstallDirectory(L"D:\\Playnook");
    if (c.downloads_on_d) {
      config.session().SetDataDirectory(L"D:\\PlaynookData");
      config.session().SetComponentDirectory(L"D:\\PlaynookData\\Component");
    }
    SetAnswer(Answer("ok"));
    front_ = std::make_shared<RecordingFrontEnd>();
    const size_t mark = test_log::Mark();
    EXPECT_EQ(Run(0), c.expected);
    EXPECT_TRUE(test_log::Logged(mark, c.logged));
    EXPECT_EQ(front_->Codes().back(), kCtrlError);
    EXPECT_FALSE(ProductKeyExists());
    if (c.downloads_on_d) {
      EXPECT_EQ(Archives(), std::set<std::string>{});
    }
    EXPECT_FALSE(fs::exists(drive_d / "Playnook" / "Application" / kVersion / "MAIN_VERSION"));
  }
}

// D: goes away (its folder removed) after the folders were chosen: the worker says so, fails and
// never makes the drive again under the machine.
TEST_F(InstallWorkerTest, DriveThatHasGoneFailsAndIsNeverMadeAgain) {
  const fs::path drive_d = platform::machine::FindDrive(L'D')->native;
  struct Case {
    const char* name;
    bool everything_on_d;       // else only the install folder
    bool gone_after_download;  // else gone before the run
    int action;
    int32_t expected;
  } cases[] = {
      {"install folder's drive gone before the run", false, false, 0, kInstDownloadFailed},
      {"download folder's drive gone before a download", true, false, 1, kInstDownloadFailed},
      {"install folder's drive gone after the download", false, true, 0, kInstSetupFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::error_code ec;
    fs::create_directories(drive_d, ec);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.session().SetInstallDirectory(L"D:\\Playnook");
    if (c.everything_on_d) {
      config.session().SetDataDirectory(L"D:\\PlaynookData");
      config.session().SetComponentDirectory(L"D:\\PlaynookData\\Component");
    }
    SetAnswer(Answer("ok"));
    front_ = std::make_shared<RecordingFrontEnd>();
    if (c.gone_after_download) {
      front_->on_notice = [&](int32_t code) {
        if (code == kCtrlInstallStarted) fs::remove_all(drive_d, ec);
      };
    } else {
      fs::remove_all(drive_d, ec);
    }
    const size_t mark = test_log::Mark();
    EXPECT_EQ(Run(c.action), c.expected);
    EXPECT_TRUE(test_log::Logged(mark, "drive D: is not there"));
    EXPECT_EQ(front_->Codes().back(), kCtrlError);
    EXPECT_FALSE(fs::exists(drive_d));
    EXPECT_EQ(Gets(".7z") > 0, c.gone_after_download);
    EXPECT_FALSE(ProductKeyExists());
    EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, MultiInst::GetInstance().GetRegistryKey(kComponentMain),
                                  L"InstallPath", L"none"),
              L"none");
  }
  fs::create_directories(drive_d);
}

TEST_F(InstallWorkerTest, MissingArchiveToolGivesEight) {
  auto bytes = platform::resources::FindResource("CUSTOM", "103");
  ASSERT_TRUE(bytes && !bytes->empty());
  const std::string saved(bytes->begin(), bytes->end());
  SetAnswer(Answer("ok"));
  platform::resources::OverrideResourceForTesting("CUSTOM", "103", std::nullopt);
  EXPECT_EQ(Run(0), kInstArchiveToolFailed);
  platform::resources::OverrideResourceForTesting("CUSTOM", "103", saved);
  EXPECT_FALSE(fs::exists(ExtractDir("PlaynookEmulator")));
  EXPECT_FALSE(ProductKeyExists());  // a failed install stage deletes the key as well
}

TEST_F(InstallWorkerTest, BrokenComponentOfAnotherTypeIsNeitherExtractedNorRun) {
  GlobalConfig::GetInstance().MutableOptionsForTesting().engine_type = 1;
  json a = Answer("ok");
  a["data"]["components"][1]["md5"] = std::string(32, 'a');                                    // the box
  a["data"]["components"][2]["url"] = g_archives->server.Url("/missing/PlaynookImage.7z");  // the image
  SetAnswer(a);
  ASSERT_EQ(Run(0), kInstSuccess);
  EXPECT_TRUE(fs::exists(ExtractDir("PlaynookEmulator") / "setup_record.json"));
  EXPECT_FALSE(fs::exists(ExtractDir("PlaynookBox")));
  EXPECT_FALSE(fs::exists(ExtractDir("PlaynookImage")));
  // Both box and image were selected, so the client type is 0 all the same.
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, MultiInst::GetInstance().GetRegistryKey(kComponentMain),
                               L"ClientType", 9),
            0u);
}

TEST_F(InstallWorkerTest, RetriesFifteenTimesThenFallsBack) {
  // HEAD fails, GET works: the segmented downloader gives up, the fallback fetches the file.
  devbackend::Faults faults;
  faults.head_status = 404;
  const auto& emulator = Set("ok")[0];
  g_archives->server.AddFile("/headless/PlaynookEmulator.7z", emulator.archive, faults);
  json a = Answer("ok");
  a["data"]["components"][0]["url"] = g_archives->server.Url("/headless/PlaynookEmulator.7z");
  SetAnswer(a);
  ASSERT_EQ(Run(1), kInstSuccess) << sleeps_.load() << " " << fs::exists(ComponentDir() / "PlaynookEmulator.7z") << " "
                                 << g_archives->server.Log().size();
  EXPECT_EQ(sleeps_.load(), 15);
  EXPECT_EQ(Gets("/headless/"), 1u);
  EXPECT_EQ(FileMd5(ComponentDir() / "PlaynookEmulator.7z"), emulator.md5);
}

TEST_F(InstallWorkerTest, FallbackAfterPartialSegmentsLeavesNoPartialFiles) {
  // Every range answer is one byte off: the segmented downloader made its temporary and index
  // files, then failed; the plain GET of the fallback fetches the archive.
  devbackend::Faults faults;
  faults.wrong_content_range = true;
  const auto& emulator = Set("ok")[0];
  g_archives->server.AddFile("/offbyone/PlaynookEmulator.7z", emulator.archive, faults);
  json a = Answer("ok");
  a["data"]["components"][0]["url"] = g_archives->server.Url("/offbyone/PlaynookEmulator.7z");
  SetAnswer(a);
  ASSERT_EQ(Run(1), kInstSuccess);
  EXPECT_EQ(FileMd5(ComponentDir() / "PlaynookEmulator.7z"), emulator.md5);
  bool ranged = false;
  for (const auto& r : g_archives->server.Log()) ranged |= r.path.find("/offbyone/") != std::string::npos && !r.range.empty();
  EXPECT_TRUE(ranged);
  for (const auto& e : fs::directory_iterator(ComponentDir())) {
    EXPECT_NE(e.path().extension(), ".ranger") << e.path();
    EXPECT_NE(e.path().extension(), ".rgindex") << e.path();
  }
}

// An action other than download and install ends at once, asking the backend nothing.
TEST_F(InstallWorkerTest, OtherActionEndsAtOnce) {
  EXPECT_EQ(Run(3), kInstSuccess);
  EXPECT_EQ(front_->Codes(), (std::vector<int32_t>{kCtrlStarted, kCtrlComplete}));
  EXPECT_TRUE(net_test::SharedBackend().Requests().empty());
  EXPECT_TRUE(worker_->WaitForTerminalState(0ms));
}

TEST_F(InstallWorkerTest, InstallOnlyRunTakesTheOemCache) {
  GlobalConfig::GetInstance().MutableOptionsForTesting().sdk_product = "sdkx";
  oem::OemTable table;
  table.Remove(oem::ClientUpdateInfoKey(2000));
  // No cached record: the install-only run has no component list, and the product is not
  // recorded as installed.
  EXPECT_EQ(Run(2), kInstRequestFailed);
  EXPECT_FALSE(ProductKeyExists());

  SetAnswer(Answer("ok"));
  ASSERT_EQ(Run(1), kInstSuccess);
  ASSERT_TRUE(oem::GetClientUpdateInfoText(table, 2000));
  net_test::ResetBackend();  // the backend has nothing from now on
  ASSERT_EQ(Run(2), kInstSuccess);
  EXPECT_TRUE(fs::exists(ExtractDir("PlaynookEmulator") / "setup_record.json"));
  EXPECT_FALSE(oem::GetClientUpdateInfoText(table, 2000));  // removed after the install
  EXPECT_TRUE(net_test::SharedBackend().Requests().empty());
}

// With the sdk-product option the component list kept in the store is read before the backend.
// A kept list that fails is dropped: the run takes the backend's list once when it names other
// archives, and a run after a failed one asks the backend.
TEST_F(InstallWorkerTest, AKeptListThatFailsGivesWayToTheBackendsList) {
  using devbackend::FaultKind;
  using devbackend::FaultStep;
  const std::string kKeptVersion = "5.0.0.1";
  const auto& emulator = Set("ok")[0];
  const json works = Answer("ok", kKeptVersion);
  json gone = works;  // the archive's address no longer answers
  gone["data"]["components"][0]["url"] = g_archives->server.Url("/gone/PlaynookEmulator.7z");
  json stale = works;  // the archive was replaced since the list was kept
  stale["data"]["components"][0]["md5"] = std::string(32, '0');
  json refused = works;
  refused["data"]["components"][0]["name"] = "../PlaynookEmulator";
  json backend_gone = gone;  // the backend still names the address that failed
  backend_gone["data"]["version"] = kVersion;
  struct Case {
    const char* what;
    json kept;
    std::optional<json> backend;  // none: the backend does not answer
    int32_t want;
    std::optional<std::string> kept_after;  // the kept list's version after the run; none: no list
    bool backend_asked;
    int download_rounds;  // rounds of 15 tries of the segmented downloader
  } cases[] = {
      {"kept list works", works, std::nullopt, kInstSuccess, kKeptVersion, false, 0},
      {"address gone, backend answers", gone, Answer("ok"), kInstSuccess, kVersion, true, 1},
      {"address gone, backend silent", gone, std::nullopt, kInstDownloadFailed, std::nullopt, true, 1},
      {"address gone, backend names it still", gone, backend_gone, kInstDownloadFailed, std::nullopt, true, 1},
      {"archive replaced", stale, Answer("ok"), kInstSuccess, kVersion, true, 0},
      {"name refused", refused, Answer("ok"), kInstSuccess, kVersion, true, 0},
  };
  GlobalConfig::GetInstance().MutableOptionsForTesting().sdk_product = "sdkx";
  oem::OemTable table;
  const auto kept_version = [&]() -> std::optional<std::string> {
    const auto text = oem::GetClientUpdateInfoText(table, 2000);
    if (!text) return std::nullopt;
    return json::parse(*text).at("version").get<std::string>();
  };
  const auto asked = [] { return net_test::SharedBackend().Requests(devbackend::kClientUpdateRoute).size(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    GlobalConfig::GetInstance().MutableOptionsForTesting().sdk_product = "sdkx";
    oem::SetClientUpdateInfoText(table, 2000, c.kept["data"].dump());
    if (c.backend) {
      SetAnswer(*c.backend);
    } else {
      net_test::SharedBackend().faults().Add(devbackend::kClientUpdateRoute, FaultStep{FaultKind::kStatus, 503, 0, -1});
    }

    EXPECT_EQ(Run(1), c.want);
    EXPECT_EQ(kept_version(), c.kept_after);
    EXPECT_EQ(asked() > 0, c.backend_asked);
    EXPECT_EQ(sleeps_.load(), 15 * c.download_rounds);
    if (c.want == kInstSuccess) {
      EXPECT_EQ(FileMd5(ComponentDir() / "PlaynookEmulator.7z"), emulator.md5);
      EXPECT_EQ(GlobalConfig::GetInstance().session().GetMainVersion(), c.kept_after.value_or(""));
      continue;
    }
    EXPECT_FALSE(fs::exists(ComponentDir() / "PlaynookEmulator.7z"));
    // The next run asks the backend and installs from its answer.
    net_test::SharedBackend().faults().Clear();
    net_test::SharedBackend().ClearRequests();
    SetAnswer(Answer("ok"));
    EXPECT_EQ(Run(1), kInstSuccess);
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(kept_version(), kVersion);
    EXPECT_EQ(FileMd5(ComponentDir() / "PlaynookEmulator.7z"), emulator.md5);
  }
  net_test::SharedBackend().faults().Clear();
  table.Remove(oem::ClientUpdateInfoKey(2000));
}

TEST(SpeedStrategy, StallsCreepPauseResumeAndRestartButAStorePauseStands) {
  Install install{std::weak_ptr<IInstallNotify>()};
  InstallTestPeer peer(install);
  std::atomic<double> offset{0};
  // Two periods without bytes in a row count as a stall; a period with bytes starts over.
  peer.Strategy(5, offset);
  peer.Strategy(0, offset);

  // A pause the store asked for: no stall is counted however long it lasts.
  install.Pause();
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(peer.Strategy(0, offset));
  EXPECT_EQ(offset.load(), 0.0);
  EXPECT_EQ(install.control_state(), kControlPaused);
  install.Resume();

  // Running: the shown progress creeps by 1 every 5 stalled periods; after 31 the download is
  // paused for a second and resumed (three times), the fourth stall restarts it.
  int restarts = 0;
  int periods = 0;
  while (restarts == 0 && periods < 200) {
    restarts += peer.Strategy(0, offset) ? 1 : 0;
    ++periods;
  }
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(periods, 4 * 31);
  EXPECT_EQ(offset.load(), 4 * 6.0);
  // A period with bytes ends the stall count.
  EXPECT_FALSE(peer.Strategy(100, offset));
  EXPECT_FALSE(peer.Strategy(0, offset));
}

// Each worker counts its own stalls: a worker made after another one stalled starts afresh.
TEST(SpeedStrategy, EachWorkerCountsItsOwnStalls) {
  {
    Install first{std::weak_ptr<IInstallNotify>()};
    InstallTestPeer peer(first);
    std::atomic<double> offset{0};
    for (int i = 0; i < 23; ++i) ASSERT_FALSE(peer.Strategy(0, offset));
  }
  Install second{std::weak_ptr<IInstallNotify>()};
  InstallTestPeer peer(second);
  std::atomic<double> offset{0};
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(peer.Strategy(0, offset));
  EXPECT_EQ(offset.load(), 0.0) << "the progress creeps only at the fifth stalled period";
  ASSERT_FALSE(peer.Strategy(0, offset));
  EXPECT_EQ(offset.load(), 1.0);
}

TEST(KeptInstallState, FollowsTheRule) {
  struct Case {
    const char* word;
    const char* kept;  // nullptr: not kept
  } cases[] = {{"Installed", "Installed"}, {"paused", "paused"},         {"NeedUpdate", "Installed"},
               {"LaunchError", "Installed"}, {"active", "paused"},       {"complete", "paused"},
               {"BeginInstall", "paused"},   {"InstallError", "paused"}, {"error", "paused"},
               {"INIT", nullptr},            {"removed", nullptr},       {"installed", nullptr}};
  for (const Case& c : cases) {
    InstallerAppInstallState s;
    s.status = c.word;
    auto kept = MakeKeptInstallState(s);
    if (!c.kept) {
      EXPECT_FALSE(kept) << c.word;
    } else {
      ASSERT_TRUE(kept) << c.word;
      EXPECT_EQ(kept->status, c.kept) << c.word;
    }
  }
}

}  // namespace
