/*
 * Checks ExportRecent, which reads a journal directory and writes the entries of a recent time
 * window to an output file, one line per entry. A fixture writes a journal with known timestamps.
 * The tests then check the export's entry count, line format and file permissions. They also check
 * how it treats an existing file or symlink at the output path, and that nothing is written when
 * the journal cannot be opened.
 */
#include "platform/journal/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/files.h"
#include "tests/support/journal_fixture.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
using std::chrono::hours;

namespace {

// 72 hours in milliseconds: 72 × 3600 × 1000 = 259200000.
constexpr std::chrono::milliseconds k72Hours{259200000};

TEST(JournalExport, WritesTheEntriesOfTheWindowAsLines) {
  test_support::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // Entries at 73, 71 and 1 hours ago: only the last two fall inside the 72-hour window, so two
  // lines are expected, oldest first.
  ASSERT_TRUE(test_support::WriteJournal(
      dir.path() / "journal", {{now - hours(73), "box", "old", 7, "too old"},
                               {now - hours(71), "box", "sshd", 42, "within the window"},
                               {now - hours(1), "box", "kernel", 1, "中文 message with | & \" chars"}}));
  const fs::path out = dir.path() / "out.log";
  const platform::journal::ExportResult result = platform::journal::ExportRecent(out, k72Hours, dir.path() / "journal");
  ASSERT_TRUE(result.opened) << result.error;
  EXPECT_EQ(result.entries, 2u);
  const std::vector<std::string> lines = test_support::ReadLines(out);
  ASSERT_EQ(lines.size(), 2u);
  // Each line must start with a local timestamp to the microsecond, followed by a numeric UTC
  // offset and a blank.
  const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d{4} )");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, time)) << line;
  // After the timestamp a line reads host, identifier[pid]: message, and multibyte text and shell
  // characters pass through unchanged.
  EXPECT_TRUE(lines[0].ends_with(" box sshd[42]: within the window")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" box kernel[1]: 中文 message with | & \" chars")) << lines[1];
  // The export must be readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(JournalExport, OutputNameIsReplacedNeverWrittenThrough) {
  test_support::TempDir dir;
  ASSERT_TRUE(test_support::WriteJournal(dir.path() / "journal",
                                         {{std::chrono::system_clock::now(), "box", "a", 1, "one"}}));
  const struct {
    const char* what;
    bool link;
  } cases[] = {{"an old export", false}, {"a planted link", true}};
  // One case leaves an ordinary file at the output path and the other a symlink to a separate
  // target. Each must end as a fresh regular file holding only the new entry, with the target
  // still reading "keep", which shows the link was not followed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir.path() / "out.log";
    const fs::path target = dir.path() / "target";
    // Clears what the previous case left, so each case starts with only its own file or link.
    fs::remove(out);
    test_support::WriteFile(target, "keep");
    if (c.link) {
      fs::create_symlink(target, out);
    } else {
      test_support::WriteFile(out, "old");
    }
    ASSERT_TRUE(platform::journal::ExportRecent(out, k72Hours, dir.path() / "journal").opened);
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_EQ(test_support::ReadLines(out).size(), 1u);
    EXPECT_EQ(test_support::ReadFile(target), "keep");
  }
}

TEST(JournalExport, JournalThatCannotBeOpenedWritesNothing) {
  test_support::TempDir dir;
  const fs::path out = dir.path() / "out.log";
  const platform::journal::ExportResult result = platform::journal::ExportRecent(out, k72Hours, dir.path() / "absent");
  EXPECT_FALSE(result.opened);
  EXPECT_NE(result.error.find("cannot open the journal"), std::string::npos) << result.error;
  // A journal that fails to open must leave no empty or partial output file behind.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
