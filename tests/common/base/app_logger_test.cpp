/*
 * Tests the app logger: its file layout of banners and timestamped lines, the SetFolder, Start,
 * Log and Stop lifecycle, how it prepares its folder, thread safety, escaping and bounding of peer
 * text through EscapeLogText and LogText, the per-source rate limit of LogLimited, and the
 * shortening of function signatures. Each fixture test uses its own scoped machine and writes
 * cobblet_install.log under a Windows-style temp folder mapped to a host path. A log writes only
 * between its first Start and Stop, and a second Start is ignored even after Stop.
 */
#include "src/common/base/app_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "src/common/base/log_text.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"

namespace {

using test_support::ReadFile;

namespace fs = std::filesystem;

// Sixty-five '=' characters form the rule that opens and closes each run.
const std::string kRule(65, '=');
// Every line starts with the month, day, time and milliseconds in brackets followed by a space, 21
// characters with no year.
const std::regex kPrefix(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");

// Splits on '\n' only, so a final newline adds no empty element but a blank line in the middle
// does: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A logger writing into a folder of the test's machine.
class AppLoggerTest : public ::testing::Test {
 protected:
  // Maps the Windows-style folder onto the host file system of the scoped machine.
  fs::path NativeFolder() const { return platform::machine::ToNativePath(folder_); }
  fs::path LogFile() const { return NativeFolder() / "cobblet_install.log"; }

  void StartLog(AppLogger& log) {
    log.SetFolder(folder_);
    // Append mode means several runs within one test add to the same file.
    log.Start("cobblet_install", std::ios_base::app);
  }

  test_support::ScopedMachine machine_;
  std::wstring folder_ = L"C:\\Users\\test\\AppData\\Local\\Temp\\Morvane\\Playnook";
};

// A named free function gives the line a known function name; the thread id is passed before the
// format arguments.
void LogFromNamedFunction(AppLogger& log, const char* text) {
  log.Log("message {} {}", SourceLocation::Current(), AppLogger::CurrentThreadId(), text, 42);
}

TEST_F(AppLoggerTest, WritesBannersAndLinesInTheirLayout) {
  {
    AppLogger log;
    StartLog(log);
    LogFromNamedFunction(log, "one");
    log.Stop();
  }
  const std::string text = ReadFile(LogFile());
  // After the time, each line carries the thread id and the process id joined by a dot.
  const std::string ids = "\\[" + std::to_string(AppLogger::CurrentThreadId()) + "\\." +
                          std::to_string(AppLogger::ProcessId()) + "\\]";
  // The whole file must match: two blank lines, the rule, the start banner, one message naming the
  // function with its anonymous namespace, the end banner and the rule.
  const std::regex whole(
      "\n\n" + kRule + "\n" + R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )" + ids + " log start\n" +
      R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )" + ids +
      R"(\[\{anonymous\}::LogFromNamedFunction\]: message one 42)" + "\n" +
      R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )" + ids + " log end\n" + kRule + "\n");
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

TEST_F(AppLoggerTest, CallsBeforeStartAndAfterStopWriteNothing) {
  AppLogger log;
  log.SetFolder(folder_);
  LogFromNamedFunction(log, "before");
  log.WriteLine("before");
  // Neither Log nor WriteLine before Start writes anything, and the file is not even created.
  EXPECT_FALSE(fs::exists(LogFile()));
  StartLog(log);
  log.Stop();
  LogFromNamedFunction(log, "after");
  log.WriteLine("after");
  log.Stop();  // a second Stop only clears the flag again
  const std::string text = ReadFile(LogFile());
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_NE(text.find("log start"), std::string::npos);
  EXPECT_NE(text.find("log end"), std::string::npos);
}

TEST_F(AppLoggerTest, SecondStartChangesNothing) {
  AppLogger log;
  StartLog(log);
  log.SetFolder(L"C:\\elsewhere");
  // Start on a running log ignores the new name, the new mode and the folder set since, so nothing
  // is made under C:\elsewhere.
  log.Start("other", std::ios_base::trunc);
  LogFromNamedFunction(log, "x");
  log.Stop();
  log.Start("cobblet_install", std::ios_base::app);  // also after Stop
  LogFromNamedFunction(log, "y");
  // Start after Stop does not run the log again, and "y" is never written.
  EXPECT_FALSE(log.IsRunning());
  const std::string text = ReadFile(LogFile());
  std::size_t starts = 0;
  for (std::size_t p = text.find("log start"); p != std::string::npos; p = text.find("log start", p + 1)) {
    ++starts;
  }
  // One start banner shows that the second Start wrote no banner of its own.
  EXPECT_EQ(starts, 1u);
  EXPECT_NE(text.find("message x 42"), std::string::npos);
  EXPECT_EQ(text.find("message y 42"), std::string::npos);
  EXPECT_FALSE(fs::exists(platform::machine::ToNativePath(L"C:\\elsewhere")));
}

TEST_F(AppLoggerTest, TwoRunsAppendToOneFile) {
  for (const char* run : {"first", "second"}) {
    AppLogger log;
    StartLog(log);
    LogFromNamedFunction(log, run);
    log.Stop();
  }
  const std::vector<std::string> lines = Lines(ReadFile(LogFile()));
  ASSERT_EQ(lines.size(), 14u);
  // Each run: "", "", rule, start, message, end, rule.
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kRule);
  EXPECT_NE(lines[4].find("message first"), std::string::npos);
  EXPECT_NE(lines[5].find(" log end"), std::string::npos);
  EXPECT_EQ(lines[6], kRule);
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], kRule);
  EXPECT_NE(lines[10].find(" log start"), std::string::npos);
  EXPECT_NE(lines[11].find("message second"), std::string::npos);
  EXPECT_NE(lines[12].find(" log end"), std::string::npos);
  EXPECT_EQ(lines[13], kRule);
}

TEST(AppLoggerTimePrefix, PadsMillisecondsAndCarriesNoYear) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm_mon counts from 0, so 11 is December and shows as 12; tm_isdst -1 lets mktime choose
  // daylight saving itself.
  tm.tm_mon = 11;
  tm.tm_mday = 10;
  tm.tm_hour = 23;
  tm.tm_min = 34;
  tm.tm_sec = 44;
  tm.tm_isdst = -1;
  const auto second = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  struct Case {
    int ms;
    const char* expected;
  } cases[] = {{7, "[12-10 23:34:44.007] "}, {0, "[12-10 23:34:44.000] "},
               {99, "[12-10 23:34:44.099] "}, {999, "[12-10 23:34:44.999] "}};
  for (const Case& c : cases) {
    // The extra 900 microseconds are dropped, not rounded, so 7 ms plus 0.9 ms still shows .007
    // and 999 ms never carries into the next second.
    EXPECT_EQ(AppLogger::FormatTimePrefix(second + std::chrono::milliseconds(c.ms) +
                                          std::chrono::microseconds(900)),
              c.expected);
  }
  // Without an argument the current time is used, and only its shape is checked.
  EXPECT_TRUE(std::regex_match(AppLogger::FormatTimePrefix(), kPrefix));
}

TEST_F(AppLoggerTest, ReplacesAFileInThePlaceOfTheFolder) {
  fs::create_directories(NativeFolder().parent_path());
  // A plain file sits where the folder should be; Start replaces it with a folder and logging
  // still works.
  std::ofstream(NativeFolder()) << "not a folder";
  AppLogger log;
  StartLog(log);
  LogFromNamedFunction(log, "z");
  log.Stop();
  EXPECT_TRUE(fs::is_directory(NativeFolder()));
  EXPECT_NE(ReadFile(LogFile()).find("message z"), std::string::npos);
}

TEST_F(AppLoggerTest, LeavesAnExistingFolderAndNeverFollowsLinks) {
  test_support::TempDir outside;
  fs::create_directories(NativeFolder());
  std::ofstream(NativeFolder() / "keep.txt") << "kept";
  const fs::path target = outside.path() / "target.txt";
  std::ofstream(target) << "victim";
  // A symlink in the log file's place is replaced by a regular file, and neither its target nor
  // the folder's other files change.
  fs::create_symlink(target, LogFile());
  AppLogger log;
  StartLog(log);
  LogFromNamedFunction(log, "linked");
  log.Stop();
  EXPECT_EQ(ReadFile(NativeFolder() / "keep.txt"), "kept");
  EXPECT_EQ(ReadFile(target), "victim");
  EXPECT_FALSE(fs::is_symlink(LogFile()));
  EXPECT_NE(ReadFile(LogFile()).find("message linked"), std::string::npos);
}

TEST_F(AppLoggerTest, LinkInThePlaceOfTheFolderIsReplaced) {
  test_support::TempDir outside;
  fs::create_directories(NativeFolder().parent_path());
  // A directory link at the folder path is replaced by a real folder, and the link's target stays
  // empty.
  fs::create_directory_symlink(outside.path(), NativeFolder());
  AppLogger log;
  StartLog(log);
  log.Stop();
  EXPECT_FALSE(fs::is_symlink(NativeFolder()));
  EXPECT_TRUE(fs::is_directory(NativeFolder()));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(AppLoggerTest, UnopenableFileNeitherFailsNorWrites) {
  AppLogger log;
  log.SetFolder(L"relative\\folder");  // maps to no native path
  log.Start("cobblet_install", std::ios_base::app);
  // Start marks the log as running even though no file could be opened; Log then writes nothing
  // and does not fail.
  EXPECT_TRUE(log.IsRunning());
  LogFromNamedFunction(log, "lost");
  log.Stop();
  EXPECT_FALSE(log.IsRunning());
}

TEST_F(AppLoggerTest, WritesNonAsciiBytesUnchanged) {
  const std::string text = "\xe5\xa2\xa8\xe5\xb8\x86\xe6\x98\x9f\xe4\xbb\x93 \xff\x01";
  AppLogger log;
  StartLog(log);
  // Non-ASCII bytes passed through plain Log reach the file exactly as given.
  log.Log("{}", SourceLocation::Current(), 1u, text);
  log.Stop();
  EXPECT_NE(ReadFile(LogFile()).find("]: " + text + "\n"), std::string::npos);
}

// Many threads at once: every line arrives once and whole, the end banner last.
TEST_F(AppLoggerTest, ConcurrentLinesAreNeitherLostNorInterleaved) {
  // Eight threads write 4000 lines each, padded with 120 bytes, so a torn or mixed line would show
  // in its length.
  constexpr int kThreads = 8;
  constexpr int kLines = 4000;
  const std::string padding(120, 'p');
  AppLogger log;
  StartLog(log);
  // Every thread waits on go so that they all start logging at the same time.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        log.Log("t{} i{} {}", SourceLocation::Current(), AppLogger::CurrentThreadId(), t, i, padding);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  log.Stop();

  const std::vector<std::string> lines = Lines(ReadFile(LogFile()));
  // The time prefix is checked with a regex; the rest by hand (a regex per line is slow).
  const std::string tail_pad = " " + padding;
  // seen catches duplicate or missing lines, and last holds the highest line number seen so far
  // for each thread.
  std::set<std::pair<int, int>> seen;
  std::vector<int> last(kThreads, -1);
  for (const std::string& line : lines) {
    // Blank lines, rules and banners are skipped; every other line must be a message.
    if (line.empty() || line == kRule || line.find(" log start") != std::string::npos ||
        line.find(" log end") != std::string::npos) {
      continue;
    }
    ASSERT_GT(line.size(), 21u) << line;
    ASSERT_TRUE(std::regex_match(line.substr(0, 21), kPrefix)) << line;
    const std::size_t colon = line.find("]: t");
    ASSERT_NE(colon, std::string::npos) << line;
    ASSERT_TRUE(line.ends_with(tail_pad)) << line;
    int t = -1, i = -1;
    char rest = 0;
    // sscanf reads the thread and line numbers, and %c must find the first padding character, so
    // all three fields are needed.
    ASSERT_EQ(std::sscanf(line.c_str() + colon + 3, "t%d i%d %c", &t, &i, &rest), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // The exact length shows nothing else entered the line: the prefix up to "]: ", then "t{}
    // i{}", then a space and the padding.
    ASSERT_EQ(line.size(), colon + 3 + fmt::format("t{} i{}", t, i).size() + tail_pad.size()) << line;
    EXPECT_TRUE(seen.insert({t, i}).second) << line;
    // Lines from one thread must appear in the order that thread logged them.
    EXPECT_GT(i, last[t]) << "order within a thread";
    last[t] = i;
  }
  // 8 times 4000, that is 32000 distinct pairs, means no line was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  ASSERT_GE(lines.size(), 2u);
  // The end banner is second to last, after every message.
  EXPECT_NE(lines[lines.size() - 2].find(" log end"), std::string::npos);
  EXPECT_EQ(lines.back(), kRule);
}

// Stop while threads still log: nothing crashes, the file ends with the end banner and every
// line that is in the file is whole.
TEST_F(AppLoggerTest, StopWhileOtherThreadsLog) {
  AppLogger log;
  StartLog(log);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) log.Log("busy", SourceLocation::Current(), AppLogger::CurrentThreadId());
    });
  }
  // Twenty milliseconds lets the threads start logging before Stop runs beneath them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  log.Stop();
  // The threads stop only after Stop, so some of their calls reach a log that has already stopped.
  stop = true;
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = Lines(ReadFile(LogFile()));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find(" log end"), std::string::npos);
  EXPECT_EQ(lines.back(), kRule);
  // Lines from index 4 up to the end banner must be messages: the first four are the two blank
  // lines, the rule and the start banner.
  for (std::size_t i = 4; i + 2 < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with("]: busy")) << lines[i];
}

// Records the raw function name of a const member and of a static template member, so
// ShortFunctionName can be tested on them.
struct Widget {
  void Method() const { name = SourceLocation::Current().function; }
  template <typename T>
  static void Templated(T) { tname = SourceLocation::Current().function; }
  mutable std::string name;
  static inline std::string tname;
};

namespace inner {
std::string last;
// Returns a pointer to a template type, so the raw name has a return type with template arguments
// and a '*' in front of the function name.
std::vector<int>* PointerReturning() {
  static std::vector<int> v;
  last = SourceLocation::Current().function;
  return &v;
}
}  // namespace inner

struct EscapeCase {
  const char* name;
  std::string text;
  std::size_t max;
  std::string expected;
};

// gtest prints only the case name, because the text may hold control bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class LogTextEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogTextEscape, KeepsOneBoundedLine) {
  EXPECT_EQ(base::EscapeLogText(GetParam().text, GetParam().max), GetParam().expected);
}

// Each case gives the input, a byte bound and the expected text. With bound 5, "abcd值z" (8 bytes)
// is cut after "abcd" because the next character takes three bytes, leaving out 4. With bound 3,
// "ab\ncd" is cut before the two-byte escape, leaving out 3 input bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, LogTextEscape,
    ::testing::Values(
        EscapeCase{"line_breaks_and_tab", "a\nb\r\tc", 100, "a\\nb\\r\\tc"},
        EscapeCase{"other_control_bytes", std::string("n\0e\x1b[2Jd\x7f", 9), 100, "n\\x00e\\x1B[2Jd\\x7F"},
        EscapeCase{"unicode_line_controls", "a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xae" "d", 100,
                   "a\\u{0085}b\\u{2028}c\\u{202E}d"},
        EscapeCase{"not_utf8", "x\xff\xc0\xaf\xed\xa0\x80\xe2\x82", 100,
                   "x\\xFF\\xC0\\xAF\\xED\\xA0\\x80\\xE2\\x82"},
        EscapeCase{"text_as_it_is", "值 \\n \"q\" {}", 100, "值 \\n \"q\" {}"},
        EscapeCase{"cut_between_characters", "abcd值z", 5, "abcd... (4 of 8 bytes left out)"},
        EscapeCase{"cut_before_an_escape", "ab\ncd", 3, "ab... (3 of 5 bytes left out)"},
        EscapeCase{"exactly_the_bound", "abc", 3, "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text from a peer, read back from the log file: a line break cannot start a line of its own,
// and a payload past the bound is cut with a note.
TEST_F(AppLoggerTest, PeerTextStaysOnOneBoundedLine) {
  // Imitates a real log line; after escaping it must never stand at the start of a line.
  const std::string planted = "[12-10 23:34:44.007] [1.2][user-ctrl]: stop";
  // The payload is 100022 bytes, far above kLogTextMax, so it is cut and a note is added.
  const std::string payload = "{\"pseudo_protocol\":\"" + std::string(100000, 'x') + "\"}";
  {
    AppLogger log;
    StartLog(log);
    log.Log("status:{}", SourceLocation::Current(), 1, base::LogText("paused\n" + planted));
    log.Log("params: {}", SourceLocation::Current(), 1, base::LogText(payload));
    log.Stop();
  }
  const std::vector<std::string> lines = Lines(ReadFile(LogFile()));
  // rfind at position 0 checks whether a line begins with the planted text.
  for (const std::string& line : lines) EXPECT_NE(line.rfind(planted, 0), 0u) << line;
  std::vector<std::string> status, params;
  for (const std::string& line : lines) {
    if (line.find("]: status:") != std::string::npos) status.push_back(line);
    if (line.find("]: params: ") != std::string::npos) params.push_back(line);
  }
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].ends_with("]: status:paused\\n" + planted)) << status[0];
  ASSERT_EQ(params.size(), 1u);
  // The note counts input bytes: for the 100022-byte payload it states 100022 minus kLogTextMax
  // bytes left out of 100022.
  const std::string note = "... (" + std::to_string(payload.size() - base::kLogTextMax) + " of " +
                           std::to_string(payload.size()) + " bytes left out)";
  EXPECT_TRUE(params[0].ends_with("]: params: " + payload.substr(0, base::kLogTextMax) + note)) << params[0].size();
}

// Lines of one source past the limit in one second are counted, not written; the count comes
// with the source's next line in a later second, or at Stop.
TEST_F(AppLoggerTest, FloodOfOneSourceIsCountedNotWritten) {
  // A fake clock drives the one-second windows. In the first window 1001 lines of one source
  // arrive (1000 at t0, one at 999 ms), so limit lines are written and 1001 - limit are counted.
  // At t0 + 1 s a new window begins, and its first line brings the count with it. Of the 20 lines
  // in that window, limit are written and 20 - limit are reported at Stop.
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now = t0;
  const int limit = AppLogger::kSourceLinesPerSecond;
  {
    AppLogger log;
    // The lambda reads now by reference, so moving now moves the log's clock.
    log.SetClockForTesting([&now] { return now; });
    StartLog(log);
    for (int i = 0; i < 1000; ++i) log.LogLimited("message 50005", "flood {}", SourceLocation::Current(), 1, i);
    // The other source has its own count and stays under the limit, so all 5 of its lines are
    // written.
    for (int i = 0; i < 5; ++i) log.LogLimited("message 50004", "other {}", SourceLocation::Current(), 1, i);
    now = t0 + std::chrono::milliseconds(999);
    log.LogLimited("message 50005", "flood {}", SourceLocation::Current(), 1, 1000);
    now = t0 + std::chrono::seconds(1);
    for (int i = 1001; i < 1021; ++i) log.LogLimited("message 50005", "flood {}", SourceLocation::Current(), 1, i);
    log.Stop();
  }
  const std::vector<std::string> lines = Lines(ReadFile(LogFile()));
  std::vector<std::string> flood;  // the lines of the flood's source, in order
  int other = 0;
  for (const std::string& line : lines) {
    if (line.find("]: flood ") != std::string::npos || line.find("message 50005 left out") != std::string::npos) {
      flood.push_back(line.substr(line.find("]: ") + 3));
    }
    if (line.find("]: other ") != std::string::npos) ++other;
  }
  EXPECT_EQ(other, 5);
  std::vector<std::string> expected;
  for (int i = 0; i < limit; ++i) expected.push_back("flood " + std::to_string(i));
  expected.push_back(std::to_string(1001 - limit) + " lines of message 50005 left out (more than " +
                     std::to_string(limit) + " a second)");
  for (int i = 1001; i < 1001 + limit; ++i) expected.push_back("flood " + std::to_string(i));
  expected.push_back(std::to_string(20 - limit) + " lines of message 50005 left out (more than " +
                     std::to_string(limit) + " a second)");
  EXPECT_EQ(flood, expected);
  // The count at Stop comes before the end banner.
  ASSERT_GE(lines.size(), 3u);
  // The third line from the end is the count, followed by the end banner and the rule.
  EXPECT_NE(lines[lines.size() - 3].find("message 50005 left out"), std::string::npos);
}

// ShortFunctionName drops the return type, parameters, const and template arguments, keeps the
// symbols of operator names, and names a lambda after the function that contains it.
TEST(AppLoggerFunctionName, KeepsTheQualifiedNameOnly) {
  Widget w;
  w.Method();
  EXPECT_EQ(AppLogger::ShortFunctionName(w.name), "{anonymous}::Widget::Method");
  Widget::Templated(std::vector<int>{});
  EXPECT_EQ(AppLogger::ShortFunctionName(Widget::tname), "{anonymous}::Widget::Templated");
  inner::PointerReturning();
  EXPECT_EQ(AppLogger::ShortFunctionName(inner::last), "{anonymous}::inner::PointerReturning");
  std::string in_lambda;
  [&] { in_lambda = SourceLocation::Current().function; }();
  EXPECT_EQ(AppLogger::ShortFunctionName(in_lambda),
            "{anonymous}::AppLoggerFunctionName_KeepsTheQualifiedNameOnly_Test::TestBody");
  struct Case {
    const char* pretty;
    const char* expected;
  } cases[] = {
      {"int main(int, char**)", "main"},
      {"int WinMain()", "WinMain"},
      {"void Install::DownloadWithRetry(int)", "Install::DownloadWithRetry"},
      {"bool Foo::operator()(int) const", "Foo::operator()"},
      {"bool Foo::operator<(const Foo&) const", "Foo::operator<"},
      {"Foo::Foo(int)", "Foo::Foo"},
      {"std::map<int, int> ns::Make(std::map<int, int>)", "ns::Make"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AppLogger::ShortFunctionName(c.pretty), c.expected) << c.pretty;
}

// The process-wide log with its default folder: <temp>\Morvane\Playnook\cobblet_install.log.
TEST(AppLoggerInstance, WritesIntoTheTemporaryFolder) {
  test_support::ScopedMachine machine;
  // APP_LOG before Start is dropped.
  APP_LOG("dropped before start");
  // The instance has a default folder under the temp folder, so Start works without SetFolder.
  AppLogger::GetInstance().Start("cobblet_install", std::ios_base::app);
  APP_LOG("value {} and {}", 7, std::string("text"));
  APP_LOG("no arguments");
  AppLogger::GetInstance().Stop();
  const std::wstring temp = platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp, false);
  const fs::path file = platform::machine::ToNativePath(temp + L"\\Morvane\\Playnook\\cobblet_install.log");
  const std::string text = ReadFile(file);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("[{anonymous}::AppLoggerInstance_WritesIntoTheTemporaryFolder_Test::TestBody]: value 7 and text\n"),
            std::string::npos)
      << text;
  // Without format arguments, the text is written as given.
  EXPECT_NE(text.find("]: no arguments\n"), std::string::npos);
}



// A log still running when the process exits is stopped then: the end banner closes the file.
TEST(AppLoggerExit, StopsWhenTheProcessExits) {
  // The child branch: this binary runs again with the variable set, starts the instance log,
  // writes one line and leaves through std::exit without calling Stop.
  if (std::getenv("PN_APP_LOGGER_CHILD")) {
    AppLogger::GetInstance().Start("cobblet_install", std::ios_base::app);
    APP_LOG("child line {}", 1);
    std::exit(0);
  }
  test_support::ScopedMachine machine;
  platform::process::StartOptions options;
  options.extra_env = {"PN_APP_LOGGER_CHILD=1"};
  // Runs this same executable, filtered down to this one test.
  platform::process::StartResult child = test_support::StartChild(
      platform::process::CurrentExeNativePath().wstring(),
      {L"--gtest_filter=AppLoggerExit.StopsWhenTheProcessExits"}, options);
  ASSERT_TRUE(child.process) << child.error;
  EXPECT_EQ(child.process->Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
  const std::wstring temp = platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp, false);
  const std::vector<std::string> lines =
      Lines(ReadFile(platform::machine::ToNativePath(temp + L"\\Morvane\\Playnook\\cobblet_install.log")));
  ASSERT_GE(lines.size(), 3u);
  // The child's line must be followed by the end banner and the rule, which only stopping the log
  // writes.
  EXPECT_TRUE(lines[lines.size() - 3].ends_with("]: child line 1")) << lines[lines.size() - 3];
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(" log end"));
  EXPECT_EQ(lines.back(), kRule);
}

}  // namespace
