/*
 * Runs diagnosis::Upload against the shared HTTPS backend that RunAllTests starts, then checks
 * what reaches the callback route and what Upload returns and logs. Each SetUp clears the
 * backend's faults and recorded requests, initialises the multi-instance state again, sets the
 * api_debug_mode registry value and writes a fresh package; TearDown clears that value. Faults
 * added for the route make the backend answer with a chosen status, drop the answer or stall. Log
 * checks read only what was written after a size mark taken just before the call.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/feedback/diagnosis.h"
#include "tests/common/feedback/tls_backend_env.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

constexpr char kRoute[] = "/upload/callback_log";
constexpr char kRemote[] = "playnook/diagnosis/2026/12/12/0123456789abcdef0123456789abcdef/17658000000000000.7z";

// Reads the log from byte offset from onward, so a check sees only lines written after its mark.
std::string LogTail(std::size_t from) {
  return test_support::ReadFileFrom(platform::machine::ToNativePath(AppLogger::GetInstance().LogFilePath()), from);
}
// Gives 0 when the file cannot be sized, so the mark then falls at the start of the log.
std::size_t LogSize() {
  std::error_code ec;
  const auto size = fs::file_size(platform::machine::ToNativePath(AppLogger::GetInstance().LogFilePath()), ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}
// Polls the tail until the needle shows up or the five seconds that Patience allows run out.
bool Logged(std::size_t from, const std::string& needle) {
  return test_support::WaitFor([&] { return LogTail(from).find(needle) != std::string::npos; },
                               test_support::Patience(std::chrono::seconds(5)));
}

class DiagnosisUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults and recorded requests stay on the shared backend between tests, so a previous test's
    // fault or request would otherwise leak into this one.
    feedback_test::SharedBackend().faults().Clear();
    feedback_test::SharedBackend().ClearRequests();
    // Reset before Init so Init runs again in every test, not only the first.
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
    // The test host: the backend's address replaces it through the API base.
    base::RegWriteQword(base::kHkeyCurrentUser, MultiInst::GetInstance().product_key(), L"api_debug_mode", 1);
    package_ = platform::machine::winpath::Join(MultiInst::GetInstance().GetTempSubPath(TempFolder::kRoot), L"pkg.7z");
    // Six fixed bytes followed by 100000 'p' bytes, 100006 in all, later compared byte for byte
    // with the stored upload.
    bytes_ = std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(100000, 'p');
    ASSERT_TRUE(test_support::WriteFile(platform::machine::ToNativePath(package_), bytes_));
  }
  void TearDown() override {
    // Sets the value back to 0 so debug mode does not outlive the test.
    base::RegWriteQword(base::kHkeyCurrentUser, MultiInst::GetInstance().product_key(), L"api_debug_mode", 0);
  }

  std::wstring package_;
  std::string bytes_;
};

TEST_F(DiagnosisUploadTest, SendsThePackageOverTlsUnderItsRemotePath) {
  ASSERT_TRUE(diagnosis::Upload(kRemote, package_));
  const auto requests = feedback_test::SharedBackend().Requests(kRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].scheme, "https");
  EXPECT_EQ(requests[0].method, "POST");
  // The remote path is expected verbatim in the query string, with no escaping.
  EXPECT_EQ(requests[0].target, std::string(kRoute) + "?remote_path=" + kRemote);
  const devbackend::UploadedPart* file = nullptr;
  // The loop keeps the last part named file, if there are several.
  for (const auto& part : requests[0].parts) {
    if (part.name == "file") file = &part;
  }
  ASSERT_NE(file, nullptr);
  // The part's filename is "data", not the package's own name pkg.7z.
  EXPECT_EQ(file->filename, "data");
  EXPECT_EQ(file->size, bytes_.size());
  ASSERT_FALSE(file->stored_path.empty());
  EXPECT_EQ(test_support::ReadFile(file->stored_path), bytes_);
}

TEST_F(DiagnosisUploadTest, AnAnswerBelow400IsSuccess) {
  const struct {
    int status;  // 0: the backend's own answer
    bool ok;
  } cases[] = {{0, true}, {201, true}, {299, true}, {302, true}, {399, true}, {400, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Cleared on every case, so a fault added for one status never answers the next case.
    feedback_test::SharedBackend().faults().Clear();
    if (c.status) {
      devbackend::FaultStep step;
      step.kind = devbackend::FaultKind::kStatus;
      step.status = c.status;
      feedback_test::SharedBackend().faults().Add(kRoute, step);
    }
    const std::size_t mark = LogSize();
    EXPECT_EQ(diagnosis::Upload(kRemote, package_), c.ok);
    if (!c.ok) {
      // Error code 0 with the injected status shows the transport worked and only the HTTP answer
      // failed.
      EXPECT_TRUE(Logged(mark, "upload diagnosis fail, error code [0], http code [" + std::to_string(c.status) + "]"));
    }
  }
}

TEST_F(DiagnosisUploadTest, DroppedAnswerIsAFailure) {
  devbackend::FaultStep step;
  step.kind = devbackend::FaultKind::kDrop;
  feedback_test::SharedBackend().faults().Add(kRoute, step);
  const std::size_t mark = LogSize();
  EXPECT_FALSE(diagnosis::Upload(kRemote, package_));
  // Only the prefix is checked, because the transport code for a dropped answer is not pinned.
  EXPECT_TRUE(Logged(mark, "upload diagnosis fail, error code ["));
}

TEST_F(DiagnosisUploadTest, MissingPackageSendsNothing) {
  // With the file gone, Upload must fail before any request reaches the route.
  fs::remove(platform::machine::ToNativePath(package_));
  EXPECT_FALSE(diagnosis::Upload(kRemote, package_));
  EXPECT_TRUE(feedback_test::SharedBackend().Requests(kRoute).empty());
}

TEST_F(DiagnosisUploadTest, ClosedPortFailsWithTheTransportError) {
  feedback_test::StopBackend();
  const std::size_t mark = LogSize();
  const bool ok = diagnosis::Upload(kRemote, package_);
  // Restarted before the checks, so the backend is back for the last upload and for later tests
  // whatever the outcome.
  feedback_test::RestartBackend();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Logged(mark, "upload diagnosis fail, error code [7], http code [0]"));  // CURLE_COULDNT_CONNECT
  EXPECT_TRUE(diagnosis::Upload(kRemote, package_)) << "the restarted backend takes it again";
}

TEST_F(DiagnosisUploadTest, AStopEndsAStalledUpload) {
  devbackend::FaultStep step;
  step.kind = devbackend::FaultKind::kStall;
  // A 60 s stall, twice the 30 s bound below, so only the stop can finish the call in time.
  step.stall_ms = 60000;
  feedback_test::SharedBackend().faults().Add(kRoute, step);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // The third argument reports the stop flag, which reads false until the stopper thread sets it
  // after 300 ms.
  EXPECT_FALSE(diagnosis::Upload(kRemote, package_, [&] { return stop.load(); }));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "ended by the stop, not the stall";
}

}  // namespace

// RunAllTests sets up the backend and the environment variables before the tests run.
int main(int argc, char** argv) { return feedback_test::RunAllTests(argc, argv); }
