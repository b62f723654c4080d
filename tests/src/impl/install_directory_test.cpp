// The install directory and disk choice over a machine whose drives are folders of a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/process/end_process.h"
#include "src/common/ipc/ipc_context.h"
#include "src/global_config.h"
#include "src/impl/install_directory.h"
#include "tests/common/webclient/network_test_env.h"
#include "tests/support/scoped_machine.h"
#include "tools/devbackend/api/backend.h"
#include "tools/devbackend/api/faults.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallDirectory, NormalisesFolderOptions) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"E:/Games/Play/", L"E:\\Games\\Play"}, {L"d:", L"d:\\"},           {L"D:\\a\\.\\b\\..\\c\\\\", L"D:\\a\\c"},
      {L"C:\\", L"C:\\"},                      {L"C:/x//y/", L"C:\\x\\y"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeFolderPath(c.in), c.out) << fs::path(c.in).string();
}

TEST(InstallDirectory, ChoosesAnOptionFolderOnlyWhenUsable) {
  test_support::TempDir e;
  test_support::ScopedMachine machine("C=" + (e.path() / "c").string() + ";E=" + (e.path() / "e").string());
  fs::create_directories(e.path() / "c");
  fs::create_directories(e.path() / "e");
  struct Case {
    const wchar_t* option;
    const wchar_t* chosen;  // nullptr: the fallback
  } cases[] = {
      {L"E:/Games/Play/", L"E:\\Games\\Play"},
      {L"e:", L"e:\\"},
      {L"C:foo", nullptr},           // no separator after the colon
      {L"Games\\Play", nullptr},     // relative
      {L"", nullptr},
      {L"Q:\\nowhere", nullptr},     // a drive the machine does not have
  };
  for (const Case& c : cases) {
    const std::wstring got = ChooseFolder(c.option, L"C:\\fallback");
    EXPECT_EQ(got, c.chosen ? c.chosen : L"C:\\fallback") << fs::path(c.option).string();
  }
  EXPECT_TRUE(fs::is_directory(e.path() / "e" / "Games" / "Play"));
  // A file where the folder should be is not usable.
  std::ofstream(e.path() / "e" / "file") << "x";
  EXPECT_EQ(ChooseFolder(L"E:\\file", L"C:\\fallback"), L"C:\\fallback");
  // A drive that has gone is not usable, and its folder is not made again.
  fs::remove_all(e.path() / "e");
  EXPECT_EQ(ChooseFolder(L"E:\\Games\\Play", L"C:\\fallback"), L"C:\\fallback");
  EXPECT_FALSE(fs::exists(e.path() / "e"));
}

TEST(InstallDirectory, RequiredSpaceFromTheAppInformation) {
  struct Case {
    const char* text;
    uint64_t required;
  } cases[] = {
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":1234}"}]})", 1234},
      {R"({"apps":{"com.a":{"ext_info":"{\"disk_space_required\":99}"}}})", 99},
      {R"({"apps":[{"ext_info":"{}"}]})", kDefaultRequiredDiskSpace},
      {R"({"apps":[{"name":"x"}]})", kDefaultRequiredDiskSpace},  // no ext_info
      {R"({"apps":[]})", kDefaultRequiredDiskSpace},
      {R"({"apps":null})", kDefaultRequiredDiskSpace},
      {R"({"apps":[{"ext_info":{"disk_space_required":5}}]})", kDefaultRequiredDiskSpace},  // not a string
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":\"5\"}"}]})", kDefaultRequiredDiskSpace},
      {"not json", kDefaultRequiredDiskSpace},
      {"", kDefaultRequiredDiskSpace},
      // Numbers the requirement cannot be: negative, past 64 bits, a float out of range.
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":-1}"}]})", kDefaultRequiredDiskSpace},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":18446744073709551616}"}]})", kDefaultRequiredDiskSpace},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":1e300}"}]})", kDefaultRequiredDiskSpace},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":2.5e10}"}]})", 25000000000u},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRequiredDiskSpace(c.text), c.required) << c.text;
  // Nested past the reader's depth, in the answer and in its ext_info text: the default, no crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(ParseRequiredDiskSpace(R"({"apps":)" + deep + "}"), kDefaultRequiredDiskSpace);
  const std::string deep_ext = R"({"apps":[{"ext_info":")" + deep + R"("}]})";
  EXPECT_EQ(ParseRequiredDiskSpace(deep_ext), kDefaultRequiredDiskSpace);
}

TEST(InstallDirectory, DefaultsOnTheFirstSortedDiskAndTheDownloadOption) {
  test_support::TempDir t;
  test_support::ScopedMachine machine("C=" + (t.path() / "c").string() + ";D=" + (t.path() / "d").string());
  fs::create_directories(t.path() / "c");
  fs::create_directories(t.path() / "d");
  InstallerOptions options;
  auto shared = std::make_shared<InstallSession>();
  InstallSession& session = *shared;
  std::atomic<int> requests{0};
  SetAppInfoRequestForTesting([&](const std::string&) {
    ++requests;
    return std::optional<std::string>(R"({"apps":[{"ext_info":"{\"disk_space_required\":1024}"}]})");
  });
  options.download_directory_option = L"D:/downloads";
  InitDefaultDirectory(options, session);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(session.required_disk_space.load(), 1024u);
  const std::vector<base::DiskInfo> disks = GetDiskInfoList();
  ASSERT_FALSE(disks.empty());
  const wchar_t first = disks.front().root[0];
  EXPECT_EQ(session.GetInstallDirectory(), std::wstring(1, first) + L":\\Program Files\\Morvane\\Playnook");
  EXPECT_EQ(session.GetDataDirectory(), std::wstring(1, first) + L":\\Program Files\\Morvane\\PlaynookData");
  EXPECT_EQ(session.GetComponentDirectory(), L"D:\\downloads");
  // The information is known now: later refreshes ask no more.
  RefreshDiskInfo("", shared);
  EXPECT_TRUE(WaitForAppInfoRequestForTesting());
  EXPECT_EQ(requests.load(), 1);
  SetAppInfoRequestForTesting(nullptr);
}

// Where the disk scan chooses the drive (the SDK product, an install folder), start-up reads the
// disk list without asking the backend: a backend that holds the app-information request does
// not hold start-up, and the chosen folder's drive is in the list.
TEST(InstallDirectory, DiskScanPathsReadTheDiskListWithoutTheBackend) {
  test_support::TempDir t;
  test_support::ScopedMachine machine("C=" + (t.path() / "c").string() + ";D=" + (t.path() / "d").string());
  fs::create_directories(t.path() / "c");
  fs::create_directories(t.path() / "d");
  SetAppInfoRequestForTesting(nullptr);
  net_test::ResetBackend();
  net_test::SharedBackend().faults().Add(devbackend::kAppDetailRoute,
                                         devbackend::FaultStep{devbackend::FaultKind::kStall, 503, 30000, -1});
  const struct {
    const char* name;
    int install_by_sdk;
    const wchar_t* install_directory;
    const wchar_t* install_dir;  // the install directory chosen
  } cases[] = {
      {"install folder", 0, L"D:/Games", L"D:\\Games"},
      {"SDK product", 1, L"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerOptions options;
    options.install_config.app_id = "com.example.game";
    options.install_by_sdk = c.install_by_sdk;
    options.install_directory_option = c.install_directory;
    InstallSession session;
    const auto start = std::chrono::steady_clock::now();
    InitDefaultDirectory(options, session);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // a request's own time-out is 2 s
    EXPECT_TRUE(net_test::SharedBackend().Requests(devbackend::kAppDetailRoute).empty());
    EXPECT_TRUE(session.GetAppInformation().empty());
    EXPECT_EQ(session.required_disk_space.load(), kDefaultRequiredDiskSpace);
    if (c.install_dir) {
      EXPECT_EQ(session.GetInstallDirectory(), c.install_dir);
    }
    std::vector<std::wstring> roots;
    for (const base::DiskInfo& d : GetDiskInfoList()) roots.push_back(d.root);
    EXPECT_NE(std::find(roots.begin(), roots.end(), L"C:/"), roots.end());
    EXPECT_NE(std::find(roots.begin(), roots.end(), L"D:/"), roots.end());
  }
  net_test::ResetBackend();
}

TEST(InstallDirectory, RefreshNeverWaitsForTheNetwork) {
  test_support::ScopedMachine machine;
  auto shared = std::make_shared<InstallSession>();
  InstallSession& session = *shared;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> requests{0};
  SetAppInfoRequestForTesting([&](const std::string&) {
    ++requests;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    return std::optional<std::string>();  // the backend failed
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) RefreshDiskInfo("", shared);  // the window's timer
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(GetDiskInfoList().empty());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitForAppInfoRequestForTesting());
  EXPECT_EQ(requests.load(), 1);  // one request in flight at a time
  // It failed: the next refresh asks again.
  RefreshDiskInfo("", shared);
  EXPECT_TRUE(WaitForAppInfoRequestForTesting());
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(session.required_disk_space.load(), kDefaultRequiredDiskSpace);
  EXPECT_TRUE(session.GetAppInformation().empty());
  SetAppInfoRequestForTesting(nullptr);
}

// The background request holds the session it fills: one whose owner let it go while the backend
// answered lives until the request ended, then goes with it.
TEST(InstallDirectory, BackgroundRequestOutlivesTheSessionsOwner) {
  test_support::ScopedMachine machine;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  SetAppInfoRequestForTesting([&](const std::string&) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    return std::optional<std::string>(R"({"apps":[{"ext_info":"{\"disk_space_required\":2048}"}]})");
  });
  auto owner = std::make_shared<InstallSession>();
  const std::weak_ptr<InstallSession> session = owner;
  RefreshDiskInfo("", owner);
  owner.reset();  // the window went
  EXPECT_FALSE(session.expired());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitForAppInfoRequestForTesting());
  EXPECT_TRUE(session.expired());
  SetAppInfoRequestForTesting(nullptr);
}

// A request that a stalled backend holds does not hold the process's exit: the fetch's thread
// is still in the request (real, to the test backend) when the process exits.
TEST(InstallDirectoryDeathTest, ExitDoesNotWaitForARequestTheBackendHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        auto session = std::make_shared<InstallSession>();
        net_test::SharedBackend().faults().Add(devbackend::kAppDetailRoute,
                                               devbackend::FaultStep{devbackend::FaultKind::kStall, 503, 30000, -1});
        SetAppInfoRequestForTesting(nullptr);
        {
          test_support::ScopedMachine machine;
          RefreshDiskInfo("com.example.game", session);
        }
        std::this_thread::sleep_for(1s);  // the request reaches the backend and stalls there
        // As the installer ends: its messaging left first (what it held in /dev/shm goes), then
        // the process ends without the libraries' teardown.
        ipc::IpcContext::Instance().Uninit(false);
        platform::process::EndProcess(7);
      },
      ::testing::ExitedWithCode(7), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);
  std::printf("exit with a stalled app-information request: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
