#include "analytics_sdk/report/utils/log/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace Vintor {
namespace {

using namespace std::chrono_literals;
using test_support::ReadFile;
using test_support::WaitFor;

TEST(LoggerTest, FormatsLevelsFileNamesAndUtf8) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{0, "Info"}, {1, "Info"}, {2, "Warn"}, {3, "Error"}};
  for (const auto& c : cases) {
    LogRecord r;
    r.level = c.level;
    r.source_file = "C:\\src\\analytics\\transport_mgr.cpp";
    r.function = "Run";
    r.line = 42;
    r.thread_id = 7;
    r.message = L"\u4e2d\u6587 text";
    r.time.year = 2026;
    r.time.month = 1;
    r.time.day = 2;
    r.time.hour = 3;
    r.time.minute = 4;
    r.time.second = 5;
    r.time.millisecond = 6;
    EXPECT_EQ(Logger::FormatRecord(r), std::string("2026-01-02 03:04:05:006 [tid=7][") + c.name +
                                           "][transport_mgr.cpp:Run@:42] \xE4\xB8\xAD\xE6\x96\x87 text");
  }
  LogRecord longest;
  longest.source_file = std::string(259, 'f');
  longest.function = std::string(259, 'g');
  EXPECT_LT(Logger::FormatRecord(longest).size(), 23u + 512u) << "the prefix is cut at its buffer";
}

// A record names its function with its class, without return type, parameters or the SDK's
// own namespace; a lambda is named after the function it is written in.
TEST(LoggerTest, FunctionNamesCarryTheirClass) {
  struct Case {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"bool Vintor::RequestStorage::Init(const string&, const Vintor::VintorConfig&)", "RequestStorage::Init"},
      {"static void VintorClient::InitSDK(const VintorConfig&)", "VintorClient::InitSDK"},
      {"bool Vintor::{anonymous}::ParamText(const Vintor::VintorRequest&, std::string*)", "ParamText"},
      {"Vintor::TransportMgr::Start()::<lambda()>", "TransportMgr::Start"},
      {"std::vector<std::shared_ptr<Vintor::VintorRequest> > Vintor::RequestStorage::LoadPendingRequests()",
       "RequestStorage::LoadPendingRequests"},
      {"void Vintor::utils::LogRequest(std::string_view, const Vintor::VintorRequest&)", "utils::LogRequest"},
      {"int main()", "main"},
      {"no parameter list", "no parameter list"},
  };
  for (const auto& c : cases) EXPECT_EQ(FunctionName(c.pretty), c.name) << c.pretty;
  static_assert(FunctionNameAtCompileTime("void Vintor::Logger::Start()") == "Logger::Start");
}

TEST(LoggerTest, RollOverReplacesTheBackup) {
  test_support::TempDir dir;
  auto log = dir.path() / "vintor_report.log";
  std::ofstream(log) << "current";
  std::ofstream(dir.path() / "vintor_report.log.bak") << "older";
  Logger::RollOver(log);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(ReadFile(dir.path() / "vintor_report.log.bak"), "current");
}

// Logging is on until the SDK is initialised without debug: lines reach the file beside the
// executable, the first one being "Start...", and the file rolls over past 8 MiB.
TEST(LoggerTest, WritesBesideTheExecutableAndRollsOver) {
  // Earlier runs leave their log beside the executable: start from none, so the lines below
  // cross the roll-over size exactly once.
  std::filesystem::remove(test_support::BinaryDir() / "vintor_report.log");
  std::filesystem::remove(test_support::BinaryDir() / "vintor_report.log.bak");
  const auto path = Logger::GetInstance().log_path();
  ASSERT_EQ(path, test_support::BinaryDir() / "vintor_report.log");
  VLOG_ERROR << "first line " << 1;
  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("first line 1") != std::string::npos; }));
  std::string text = ReadFile(path);
  size_t start = text.rfind("Start...");
  ASSERT_NE(start, std::string::npos);
  EXPECT_LT(start, text.find("first line 1"));
  EXPECT_NE(text.find("[Error][logger_test.cpp:LoggerTest_WritesBesideTheExecutableAndRollsOver_Test::TestBody@:"),
            std::string::npos);
  EXPECT_NE(text.find("\r\n"), std::string::npos);

  const std::string filler(1000, 'x');
  for (int i = 0; i < 9000; ++i) VLOG_INFO << filler;
  auto backup = path;
  backup += ".bak";
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(backup); }));
  VLOG_INFO << "after roll-over";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(path).find("after roll-over") != std::string::npos; }));
  EXPECT_LT(std::filesystem::file_size(path), Logger::kRollOverBytes);
}

// A host that initialises the SDK without debug never creates the file.
TEST(LoggerTest, NoFileWhenDebugIsOff) {
  test_support::TempDir dir;
  test_support::ScopedMachine machine;
  auto peer = dir.path() / "sdk_peer";
  std::filesystem::copy_file(test_support::BinaryDir() / ".." / ".." / "sdk_peer", peer);
  std::vector<std::wstring> args = {dir.path().wstring(), L"/nonexistent.pem", L"1", L"1", L"50", L"100"};
  platform::process::StartOptions options;
  options.extra_env = {"PLAYNOOK_ANALYTICS_ENDPOINT=127.0.0.1:1", "PLAYNOOK_MACHINE=" + machine.root().string()};
  auto started = test_support::StartChild(peer.wstring(), args, options);
  ASSERT_TRUE(started.process);
  EXPECT_EQ(started.process->Wait(30s), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vintor_report.log"));
}

// The installer ends its process without the exit-time teardown once it stopped the transport:
// every line logged before the stop is in the file by then.
TEST(LoggerTest, LinesLoggedBeforeTheStopReachTheFileWhenTheProcessEndsWithoutTeardown) {
  test_support::TempDir dir;
  test_support::ScopedMachine machine;
  auto peer = dir.path() / "sdk_peer";
  std::filesystem::copy_file(test_support::BinaryDir() / ".." / ".." / "sdk_peer", peer);
  std::vector<std::wstring> args = {dir.path().wstring(), L"/nonexistent.pem", L"0", L"1", L"50", L"100", L"debug-end"};
  platform::process::StartOptions options;
  options.extra_env = {"PLAYNOOK_ANALYTICS_ENDPOINT=127.0.0.1:1", "PLAYNOOK_MACHINE=" + machine.root().string()};
  auto started = test_support::StartChild(peer.wstring(), args, options);
  ASSERT_TRUE(started.process);
  EXPECT_EQ(started.process->Wait(30s), 0u);
  // The burst passes the roll-over size: the earlier lines are in the backup.
  const std::string text = ReadFile(dir.path() / "vintor_report.log.bak") + ReadFile(dir.path() / "vintor_report.log");
  EXPECT_NE(text.find("sdk init debug:true"), std::string::npos);
  EXPECT_NE(text.find("peer line 7999 "), std::string::npos) << "the last line logged before the stop";
}

}  // namespace
}  // namespace Vintor
