/*
 * Tests for the feedback tool: the diagnosis collection that starts at most once a minute and
 * names each result by its time stamp, the error-code text, the clipboard summary, link opening
 * and the support-page address. FeedbackToolTest replaces the clock, the diagnosis job and the
 * link opener with hooks. These hooks record into members under a mutex, so a test moves time by
 * storing into now_ and then reads back what was started or opened. Jobs() first waits for pending
 * diagnosis work, so its list is complete. FeedbackDiagnosisTest removes the job and clock hooks
 * so that real packing and upload reach the shared test backend. That backend's fault list lets a
 * test stall the upload.
 */
#include "src/tool/feedback.h"

#include <SDL.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/clipboard/clipboard.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "src/common/base/device_id.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/string_conv.h"
#include "src/global_config.h"
#include "tests/common/feedback/tls_backend_env.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

// 2026-03-05 08:00:00 UTC in 100 ns ticks since 1970.
constexpr std::int64_t kT0 = 17726976000000000;
// Sixty seconds at 10,000,000 ticks a second; the first test places requests exactly on and one
// tick short of this spacing.
constexpr std::int64_t kMinute = 600000000;

// Dividing by 10,000,000 gives whole seconds. The date is taken in local time, so the date folder
// of a remote path follows the machine's time zone, not UTC.
std::string LocalDate(std::int64_t ticks) {
  return fmt::format("{:%Y/%m/%d}", fmt::localtime(static_cast<std::time_t>(ticks / 10000000)));
}

// A fake xdg-open first on PATH: writes its user id and its arguments, one per line, to a file.
class FakeOpener {
 public:
  // The folder gets every permission because the script may run as another user (user 65534 in the
  // desktop-user test), and that user must still write its output into this folder.
  FakeOpener() {
    fs::permissions(dir_.path(), fs::perms::all);
    const fs::path script = dir_.path() / "xdg-open";
    const std::string tmp = (dir_.path() / "out.tmp").string();
    // Output goes to out.tmp and is then moved to argv, so Wait, which polls for argv, never reads
    // a half-written file. The lines are the user id, the argument count, then each argument, so
    // three lines mean exactly one argument.
    test_support::WriteFile(script, "#!/bin/sh\n{ id -u; printf '%s\\n' \"$#\"; "
                                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " +
                                        tmp + " && mv " + tmp + " " + Out().string() + "\n");
    fs::permissions(script, fs::perms::all);
    // Putting this folder first makes this xdg-open win over any installed one. If PATH is unset,
    // a minimal search path is used instead.
    path_ = dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // env_ is declared last, so it is destroyed first and restores PATH before path_ and the
    // folder go away.
    env_.emplace("PATH", path_.c_str());
  }
  fs::path Out() const { return dir_.path() / "argv"; }
  // The user id and the arguments of the last start.
  std::vector<std::string> Wait() const {
    // If the script never runs, the expectation fails and ReadLines still runs on the missing
    // file.
    EXPECT_TRUE(test_support::WaitFor([&] { return fs::exists(Out()); })) << "xdg-open was not started";
    return test_support::ReadLines(Out());
  }

 private:
  test_support::TempDir dir_;
  std::string path_;
  std::optional<test_support::ScopedEnv> env_;
};

class FeedbackToolTest : public ::testing::Test {
 protected:
  // The video subsystem is needed for the clipboard calls in SetUp and in the tests. The driver
  // variable only has to hold while SDL starts, so the ScopedEnv ends with this function.
  static void SetUpTestSuite() {
    // Only for the start of the video subsystem: programs started later inherit the environment.
    const test_support::ScopedEnv video("SDL_VIDEODRIVER", "offscreen");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

  // Backend faults and recorded requests are cleared first, so a stall or a request left by an
  // earlier test cannot leak into this one.
  void SetUp() override {
    feedback_test::SharedBackend().faults().Clear();
    feedback_test::SharedBackend().ClearRequests();
    // MultiInst is reset before Init so its temp folders, which the expected package paths use,
    // start fresh in each test.
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
    feedback::ResetForTesting();
    // Every hook captures this, so TearDown must clear them before the fixture goes away.
    feedback::SetClockForTesting([this] { return now_.load(); });
    feedback::SetDiagnosisJobForTesting([this](const feedback::DiagnosisTaskRecord& task) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(task);
    });
    opened_.clear();
    feedback::SetLinkOpenerForTesting([this](const std::wstring& link) {
      std::lock_guard lock(mutex_);
      opened_.push_back(base::WideToUtf8(link));
    });
    // Exit code 0 is the baseline behind the many "code-0-..." expectations, unless a test sets
    // another code.
    GlobalConfig::GetInstance().session().exit_code = 0;
    // A known clipboard value lets a test prove that nothing was copied.
    SDL_SetClipboardText("before");
  }
  void TearDown() override {
    feedback::ResetForTesting();
    feedback::SetClockForTesting(nullptr);
    feedback::SetDiagnosisJobForTesting(nullptr);
    feedback::SetLinkOpenerForTesting(nullptr);
  }

  // Waits up to 10 seconds for background diagnosis work, then copies the recorded jobs under the
  // lock. A timeout fails the expectation but still returns what was recorded.
  std::vector<feedback::DiagnosisTaskRecord> Jobs() {
    EXPECT_TRUE(feedback::WaitForDiagnosisForTesting(std::chrono::seconds(10)));
    std::lock_guard lock(mutex_);
    return jobs_;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Expected remote path: the local date folder, the device guid, then the ticks as the file name.
  // For example, RemotePath(kT0) ends in "/17726976000000000.7z".
  std::string RemotePath(std::int64_t ticks) {
    return fmt::format("playnook/diagnosis/{}/{}/{}.7z", LocalDate(ticks), base::pral_guid::GetDeviceGuid(), ticks);
  }

  test_support::ScopedMachine machine_;  // registry values stay with their test
  // Starts at kT0, so the first request in each test is always at that fixed time.
  std::atomic<std::int64_t> now_{kT0};
  std::mutex mutex_;
  std::vector<feedback::DiagnosisTaskRecord> jobs_;
  std::vector<std::string> opened_;
};

// At kT0 + kMinute - 1 only 599,999,999 ticks have passed, so nothing starts; at kT0 + kMinute a
// new job starts. Moving the clock back to kT0 starts nothing. Every call still returns the path
// for its own time, whether or not a job started.
TEST_F(FeedbackToolTest, OneCollectionPerMinuteAndEachPathNamesItsOwnTime) {
  const struct {
    const char* what;
    std::int64_t at;
    bool starts;
  } steps[] = {
      {"the first request always collects", kT0, true},
      {"one tick short of a minute", kT0 + kMinute - 1, false},
      {"a minute later", kT0 + kMinute, true},
      {"again one tick short", kT0 + 2 * kMinute - 1, false},
      {"the clock went back", kT0, false},
      {"two minutes on", kT0 + 3 * kMinute, true},
  };
  std::size_t started = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    now_ = s.at;
    EXPECT_EQ(feedback::CollectAndUploadDiagnosis(), RemotePath(s.at));
    const auto jobs = Jobs();
    if (s.starts) ++started;
    // started counts the jobs expected so far, because the recorded list grows across steps.
    ASSERT_EQ(jobs.size(), started);
    if (s.starts) {
      // The package and the remote path carry one time stamp.
      EXPECT_EQ(jobs.back().remote_path, RemotePath(s.at));
      // The local package sits in the temp root and carries the same ticks as the remote path.
      const std::wstring expected_package = platform::machine::winpath::Join(
          MultiInst::GetInstance().GetTempSubPath(TempFolder::kRoot),
          base::Utf8ToWide(fmt::format("PlaynookDiagnosis-{}.7z", s.at)));
      EXPECT_EQ(jobs.back().package_path, expected_package);
    }
  }
}

TEST_F(FeedbackToolTest, ErrorTextFollowsTheExitCode) {
  // The exit code follows "code-" unchanged, so -1 gives a double dash. The four d values stay 0
  // here.
  for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
           {0, "code-0-d0-0-d1-0-d2-0-d3-0"}, {9, "code-9-d0-0-d1-0-d2-0-d3-0"}, {-1, "code--1-d0-0-d1-0-d2-0-d3-0"}}) {
    GlobalConfig::GetInstance().session().exit_code = code;
    EXPECT_EQ(feedback::GetErrorCodeText(), text);
  }
}

TEST_F(FeedbackToolTest, FeedbackLinkCopiesAThreeLineSummary) {
  // The ChannelId value written under the product key appears as the summary's second line.
  base::RegWriteQword(base::kHkeyLocalMachine, MultiInst::GetInstance().product_key(), L"ChannelId", 1234);
  GlobalConfig::GetInstance().session().exit_code = 9;
  // A link with a blank and quotes must reach the opener unchanged.
  const std::string link = "https://qm.example/join?k=a b&c=\"d\"";
  feedback::OpenFeedbackLink(link, true);
  EXPECT_EQ(Opened(), std::vector<std::string>{link});
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(platform::clipboard::GetText(),
            "Diagnosis Path: " + RemotePath(kT0) + "\nChannel Id: 1234\ncode-9-d0-0-d1-0-d2-0-d3-0");

  // Within the minute: no second package, but the summary names the newer time stamp.
  now_ = kT0 + 10;
  feedback::OpenFeedbackLink(link, true);
  EXPECT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(platform::clipboard::GetText(),
            "Diagnosis Path: " + RemotePath(kT0 + 10) + "\nChannel Id: 1234\ncode-9-d0-0-d1-0-d2-0-d3-0");
}

// Without the diagnosis option the clipboard keeps "before" and no job starts. Both links are
// still opened.
TEST_F(FeedbackToolTest, WithoutTheDiagnosisOptionNothingIsPackedOrCopied) {
  feedback::OpenFeedbackLink("https://qm.example/join", false);
  feedback::OpenSupportPage(false);
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(platform::clipboard::GetText(), "before");
  const auto opened = Opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "https://qm.example/join");
  // The page's first custom value is then the error text.
  EXPECT_NE(opened[1].find("customInfo=cobblet-install%7Ccode-0-d0-0-d1-0-d2-0-d3-0%7Cnull%7Cnull%7Cnull%7C0"),
            std::string::npos)
      << opened[1];
}

// With the diagnosis option, the remote path becomes the support page's first custom value. With
// no ChannelId written, the summary shows 2000.
TEST_F(FeedbackToolTest, SupportPageWithDiagnosisNamesTheRemotePath) {
  feedback::OpenSupportPage(true);
  ASSERT_EQ(Jobs().size(), 1u);
  const auto opened = Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], feedback::BuildSupportPageUrl(base::pral_guid::GetDeviceGuid(), "cobblet-install",
                                                     RemotePath(kT0), "", GlobalConfig::GetInstallerVersion()));
  EXPECT_EQ(platform::clipboard::GetText(),
            "Diagnosis Path: " + RemotePath(kT0) + "\nChannel Id: 2000\ncode-0-d0-0-d1-0-d2-0-d3-0");
}

// The expected address percent-encodes each value, joins fields with %7C, and builds clientInfo
// from the CPU brand, the adapters and the memory size. Custom values end with three nulls and a
// 0.
TEST(SupportPageUrl, GoldenAddressWithEveryValueEncoded) {
  feedback::SupportPageFacts facts;
  facts.cpu_brand = "AMD Ryzen 7 & Co #1";
  facts.display_adapters = "amdgpu;i915";
  facts.memory_gb = 16;
  facts.main_version = "5.0.0.1";
  facts.engine_version = "3.2.1.100";
  facts.os_version = "6.1.0";
  const std::string guid = "0123456789abcdef0123456789abcdef";
  const std::string head =
      "https://support.playnook.morvane.com/product/1046?nickname=%E9%9A%90%E5%A3%ABcdef"
      "&avatar=\"https%3A%2F%2Fsupport.playnook.morvane.com%2Fstatic%2Flogo%2Fplaynook.png\""
      "&openid=0123456789abcdef0123456789abcdef"
      "&clientInfo=AMD%20Ryzen%207%20%26%20Co%20%231%7Camdgpu%3Bi915%7C16";
  const struct {
    const char* what;
    std::string label, custom1, custom2, version, tail;
  } cases[] = {
      {"the installer's values", "cobblet-install", "playnook/diagnosis/2026/03/05/x/1.7z", "", "1.2.3.4",
       "&clientVersion=1.2.3.4&osVersion=windows%7C6.1.0"
       "&customInfo=cobblet-install%7Cplaynook%2Fdiagnosis%2F2026%2F03%2F05%2Fx%2F1.7z%7Cnull%7Cnull%7Cnull%7C0"},
      {"empty values are null, an empty version is the product's", "", "a=b&c", "", "",
       "&clientVersion=5.0.0.1%7C3.2.1.100%7CMorvane&osVersion=windows%7C6.1.0"
       "&customInfo=null%7Ca%3Db%26c%7Cnull%7Cnull%7Cnull%7C0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(feedback::FormatSupportPageUrl(facts, guid, c.label, c.custom1, c.custom2, c.version), head + c.tail);
  }
}

TEST_F(FeedbackToolTest, LinksReachTheOpenerAsOneArgument) {
  // With the hook cleared, links go through xdg-open found on PATH, which FakeOpener supplies for
  // each case.
  feedback::SetLinkOpenerForTesting(nullptr);  // the shell's open: xdg-open
  const struct {
    const char* what;
    std::string link;
  } cases[] = {
      {"a join link with blanks, quotes and a shell's characters", "https://qm.example/j?k=a b&c=\"d\";$(id) `x` |y"},
      {"the support page", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOpener opener;
    std::string expected = c.link;
    // An empty link selects the support-page case. Its expected address carries the error text as
    // the first custom value because no diagnosis runs.
    if (c.link.empty()) {
      feedback::OpenSupportPage(false);
      expected = feedback::BuildSupportPageUrl(base::pral_guid::GetDeviceGuid(), "cobblet-install",
                                               feedback::GetErrorCodeText(), "", GlobalConfig::GetInstallerVersion());
    } else {
      feedback::OpenFeedbackLink(c.link, false);
    }
    const auto lines = opener.Wait();
    ASSERT_EQ(lines.size(), 3u);
    // lines[1] is the argument count: the link with shell characters must arrive as a single
    // argument.
    EXPECT_EQ(lines[1], "1");
    EXPECT_EQ(lines[2], expected);
  }
}

// Only http and https with something after the scheme are opened. The scheme check ignores case,
// and local paths, file, other schemes and empty links are dropped.
TEST_F(FeedbackToolTest, OnlyWebLinksFromTheBackendAreOpened) {
  const struct {
    const char* what;
    std::string link;
    bool opened;
  } cases[] = {
      {"https", "https://yalk.example/join/1", true},
      {"http in capitals", "HTTP://yalk.example/join/1", true},
      {"a local program", "C:\\Windows\\System32\\calc.exe", false},
      {"a native program path", "/bin/sh", false},
      {"a file link", "file:///etc/passwd", false},
      {"another scheme", "javascript:alert(1)", false},
      {"a scheme alone", "https://", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty list, so any link opened is attributed to this case alone.
    opened_.clear();
    feedback::OpenFeedbackLink(c.link, false);
    EXPECT_EQ(Opened(), c.opened ? std::vector<std::string>{c.link} : std::vector<std::string>{});
  }
}

TEST_F(FeedbackToolTest, LinksOpenAsTheDesktopUser) {
  // Switching to another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  feedback::SetLinkOpenerForTesting(nullptr);
  FakeOpener opener;
  // With SUDO_UID and SUDO_GID set, the opener runs as that user. The script's first output line,
  // its user id, shows which user ran it.
  test_support::ScopedEnv sudo_uid("SUDO_UID", "65534");
  test_support::ScopedEnv sudo_gid("SUDO_GID", "65534");
  feedback::OpenFeedbackLink("https://qm.example/join", false);
  const auto lines = opener.Wait();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "65534");
}

// The real diagnosis: packed by the archive tool and uploaded to the backend under the returned
// remote path; at shutdown a stalled upload is stopped and joined.
class FeedbackDiagnosisTest : public FeedbackToolTest {
 protected:
  // Base SetUp runs first, then the job and clock hooks are cleared so the real collector and the
  // real clock are used.
  void SetUp() override {
    FeedbackToolTest::SetUp();
    feedback::SetDiagnosisJobForTesting(nullptr);
    feedback::SetClockForTesting(nullptr);
    const std::wstring resources = MultiInst::GetInstance().GetTempSubPath(TempFolder::kInstallResources);
    const fs::path tool = platform::machine::ToNativePath(resources) / "7za.dll";
    // The archive library is copied as 7za.dll into the install-resources folder, where the
    // packing step expects it; overwrite keeps repeated runs working.
    fs::copy_file(PN7Z_LIBRARY, tool, fs::copy_options::overwrite_existing);
  }
  // The remote path's stem is its ticks. For example, ".../17726976000000000.7z" gives the stem
  // 17726976000000000, and the local package is named with the same ticks in the temp root.
  fs::path PackageOf(const std::string& remote_path) {
    const std::string stamp = fs::path(remote_path).stem().string();
    return platform::machine::ToNativePath(MultiInst::GetInstance().GetTempSubPath(TempFolder::kRoot)) /
           ("PlaynookDiagnosis-" + stamp + ".7z");
  }
};

TEST_F(FeedbackDiagnosisTest, PackageIsUploadedUnderTheRemotePath) {
  const std::string remote_path = feedback::CollectAndUploadDiagnosis();
  // Real packing and upload may take a while, hence the 60-second bound.
  ASSERT_TRUE(feedback::WaitForDiagnosisForTesting(std::chrono::seconds(60)));
  const auto requests = feedback_test::SharedBackend().Requests("/upload/callback_log");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/upload/callback_log?remote_path=" + remote_path);
  ASSERT_FALSE(requests[0].parts.empty());
  const fs::path package = PackageOf(remote_path);
  ASSERT_TRUE(fs::exists(package));
  const std::string bytes = test_support::ReadFile(package);
  // The package must begin with the archive signature, and the uploaded "file" part must match it
  // byte for byte.
  EXPECT_EQ(bytes.substr(0, 6), std::string("7z\xBC\xAF\x27\x1C", 6));
  bool found = false;
  for (const auto& part : requests[0].parts) {
    if (part.name == "file") {
      found = true;
      EXPECT_EQ(test_support::ReadFile(part.stored_path), bytes);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(FeedbackDiagnosisTest, ShutdownStopsAStalledUploadAndJoinsIt) {
  // The backend holds the upload answer for 60 seconds, far past the shutdown bound of 10.
  devbackend::FaultStep stall;
  stall.kind = devbackend::FaultKind::kStall;
  stall.stall_ms = 60000;
  feedback_test::SharedBackend().faults().Add("/upload/callback_log", stall);
  const std::string remote_path = feedback::CollectAndUploadDiagnosis();
  // The collection is done once the package is there and its folder gone; the upload then waits.
  const fs::path folder =
      platform::machine::ToNativePath(MultiInst::GetInstance().GetTempSubPath(TempFolder::kRoot)) / "PlaynookDiagnosis";
  // The collection is done once the package exists and the working folder has been removed.
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return fs::exists(PackageOf(remote_path)) && !fs::exists(folder); }, std::chrono::seconds(30)));
  // The short pause lets the upload reach the stalled request before its state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(feedback::WaitForDiagnosisForTesting(std::chrono::milliseconds(0))) << "the upload is stalled";
  EXPECT_TRUE(feedback::ShutdownDiagnosis(std::chrono::seconds(10)));
  EXPECT_TRUE(feedback::WaitForDiagnosisForTesting(std::chrono::milliseconds(0)));
  // After shutdown a request still answers, but starts nothing.
  feedback::SetClockForTesting([] { return kT0; });
  EXPECT_EQ(feedback::CollectAndUploadDiagnosis(), RemotePath(kT0));
  EXPECT_FALSE(fs::exists(PackageOf(RemotePath(kT0))));
}

}  // namespace

// Tests are run through feedback_test::RunAllTests instead of gtest's default main.
int main(int argc, char** argv) { return feedback_test::RunAllTests(argc, argv); }
