// The end of a process that ran the installer window while the window's jobs hang: a disk query
// that never returns, a detail request the backend holds, an icon download the backend trickles.
// The window runs in a child process of this program (its modal loop, stopped as a close stops
// it, then released, and the process ends as the installer's does, without library teardown):
// it exits within its bound, no job but the hung disk query is left running once the window
// has ended, and no part of an icon is left.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/sysinfo/disk_info.h"
#include "src/global_config.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/window_jobs.h"
#include "tests/src/wrapper/window_peers.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kApp[] = "com.star";
// A job still running once the window ended (the child's exit code).
constexpr int kJobLeft = 3;

// The real drives, except that a disk-list query off the UI thread never returns.
class HungDisks : public base::DiskSystem {
 public:
  explicit HungDisks(base::DiskSystem& real) : real_(real), ui_thread_(std::this_thread::get_id()) {}
  uint32_t LogicalDrives() override {
    HangOffTheUiThread();
    return real_.LogicalDrives();
  }
  int DriveType(wchar_t letter) override { return real_.DriveType(letter); }
  std::optional<Space> FreeSpace(wchar_t letter) override { return real_.FreeSpace(letter); }
  std::optional<std::wstring> FileSystemName(wchar_t letter) override { return real_.FileSystemName(letter); }
  bool RootReadOnly(wchar_t letter) override { return real_.RootReadOnly(letter); }
  std::optional<uint32_t> DiskNumber(wchar_t letter) override { return real_.DiskNumber(letter); }
  StorageAnswers QueryDisk(uint32_t disk_number, bool read_write) override {
    return real_.QueryDisk(disk_number, read_write);
  }
  std::optional<uint32_t> VolumeBusType(wchar_t letter) override { return real_.VolumeBusType(letter); }
  std::wstring WindowsDirectory() override { return real_.WindowsDirectory(); }
  bool WriteTestFile(const std::wstring& path, const std::string& bytes) override {
    return real_.WriteTestFile(path, bytes);
  }
  bool entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }

 private:
  void HangOffTheUiThread() {
    if (std::this_thread::get_id() == ui_thread_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    hung_.wait(lock, [] { return false; });
  }
  base::DiskSystem& real_;
  const std::thread::id ui_thread_;
  std::mutex mutex_;
  std::condition_variable hung_;
  bool entered_ = false;
};

// Whether the runner has ended what it was given: a job posted now runs within a second.
bool RunsNothing(base::TaskRunner& runner) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  return runner.Post([ran] { ran->set_value(); }) && done.wait_for(1s) == std::future_status::ready;
}

fs::path IconFile() {
  return platform::machine::ToNativePath(MultiInst::GetInstance().GetTempSubPath(TempFolder::kInstallResources)) /
         (std::string(kApp) + ".png");
}
fs::path PartialIconFile() { return fs::path(IconFile()) += ".part"; }

// Polls on the UI thread until `under_way` holds, then marks the stop in `cue` and stops the window.
void StopWhenUnderWay(const std::shared_ptr<InstallWindow>& window, std::function<bool()> under_way, fs::path cue) {
  ui::PostTask([window, under_way = std::move(under_way), cue = std::move(cue)] {
    if (!under_way()) {
      std::this_thread::sleep_for(10ms);
      StopWhenUnderWay(window, under_way, cue);
      return;
    }
    test_support::WriteFile(cue, "");
    window->Stop();
  });
}

struct EndCase {
  const char* name;
  bool detail_stalled;
  bool icon_trickled;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WindowEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(WindowEnd, ProcessExitsWithinItsBoundAndLeavesNoPartOfAnIcon) {
  const EndCase& c = GetParam();
  // A stalled request is held for a minute; a 256 KiB icon at 2 KiB/s takes two.
  window_test::DetailBackend backend(
      c.detail_stalled ? window_test::DetailBackend::DetailFault("stall", 60000) : nlohmann::json::array(),
      c.icon_trickled ? 2048 : 0);
  test_support::WriteFile(backend.files() / "icon.png", std::string(256 * 1024, 'p'));
  backend.SetDetail(kApp, "星之旅", backend.FileUrl("icon.png"));
  test_support::TempDir dir;
  const fs::path cue = dir.path() / "stopped";
  auto started = test_support::StartChild(
      platform::text::Utf8ToWide(fs::canonical("/proc/self/exe").string()),
      {L"--child", L"window-end", platform::text::Utf8ToWide(c.name), cue.wstring()});
  ASSERT_TRUE(started.process);
  platform::process::Process& child = *started.process;
  ASSERT_TRUE(test_support::WaitFor([&] { return fs::exists(cue) || !child.IsRunning(); },
                                    test_support::Patience(60s)));
  ASSERT_TRUE(fs::exists(cue)) << "the child ended before its window was stopped: " << child.Wait(0ms);
  const auto stopped = std::chrono::steady_clock::now();
  // The window's own wait is 2 s: far less than a hung job's.
  std::uint32_t code = child.Wait(20s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  if (code == 259) {
    child.Terminate(1);
    child.Wait(5s);
    FAIL() << "the process did not end after its window was stopped";
  }
  EXPECT_LT(took, 10s);
  EXPECT_EQ(code, 0u) << (code == kJobLeft ? "a window job still ran after the window ended" : "");
  EXPECT_FALSE(fs::exists(IconFile()));
  EXPECT_FALSE(fs::exists(PartialIconFile()));
}

INSTANTIATE_TEST_SUITE_P(Hangs, WindowEnd,
                         ::testing::Values(EndCase{"hung_disk_query", false, false},
                                           EndCase{"stalled_detail_request", true, false},
                                           EndCase{"icon_download_in_flight", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The child: the window of one row of WindowEnd, on the machine and backend of the test.
int WindowEndChild(const std::string& row, const fs::path& cue) {
  if (!ui::Initialize()) return 20;
  const auto skin = platform::resources::FindResource("ZIPRES", "102");
  if (!skin || !ui::LoadSkinArchive(*skin)) return 21;
  AppLogger::GetInstance().Start("cobblet_install");
  MultiInst::GetInstance().Init(L"Playnook");
  InstallerOptions& options = GlobalConfig::GetInstance().MutableOptionsForTesting();
  options.install_config.app_id = kApp;
  const bool disk = row == "hung_disk_query";
  options.app_detail_wanted = !disk;
  // Never destroyed: its query outlives the window.
  static HungDisks* const disks = new HungDisks(base::GetDiskSystem());
  if (disk) base::SetDiskSystemForTesting(disks);
  std::shared_ptr<InstallWindow> window = InstallWindow::Create([] { return FeedbackGroupInfo{}; });
  std::function<bool()> under_way;
  if (disk) {
    under_way = [window, asked = false]() mutable {
      if (!asked) window->RefreshDiskSpace();
      asked = true;
      return disks->entered();
    };
  } else if (row == "stalled_detail_request") {
    const auto start = std::chrono::steady_clock::now();
    under_way = [start] { return std::chrono::steady_clock::now() - start > 1s; };
  } else {
    under_way = [] { return fs::exists(IconFile()) || fs::exists(PartialIconFile()); };
  }
  StopWhenUnderWay(window, std::move(under_way), cue);
  window->Exec();
  const bool job_left = !RunsNothing(AppDetailRunner()) || !RunsNothing(WindowImageRunner());
  window.reset();
  ui::Shutdown();
  AppLogger::GetInstance().Stop();
  std::_Exit(job_left ? kJobLeft : 0);
}
