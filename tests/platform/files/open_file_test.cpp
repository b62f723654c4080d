/*
 * Checks File, the stream opens, and the no-follow read and copy. File::Open takes a mode and
 * returns a File whose valid() says whether it opened; failures go to an optional error_code.
 * Write, Read, Seek, Size and Close act on the File until Close leaves it invalid. OpenStream
 * gives a C stream in the same modes. OpenSole, OpenSoleStream and ReadSoleFile also refuse a file
 * with more than one hard link. IsWrongKindOfEntry tells refusals of a link, FIFO or folder from
 * failures that may pass.
 */
#include "platform/files/open_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/no_follow_copy.h"
#include "platform/files/no_follow_file.h"
#include "tests/support/file_faults.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
namespace files = platform::files;
using Mode = files::File::Mode;


TEST(OpenFile, WritingModesAppendOrTruncateAndCloseReportsSuccess) {
  test_support::ScopedMachine machine;
  // C:\\app.log resolves under drive_c, so the file written by its native path is the one the
  // drive-letter open sees.
  const fs::path log = machine.root() / "drive_c/app.log";
  std::ofstream(log) << "one\n";
  files::File file = files::File::Open(L"C:\\app.log", Mode::kAppend);
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(file.Write("two\n"));
  std::error_code ec;
  EXPECT_TRUE(file.Close(&ec)) << ec.message();
  EXPECT_FALSE(file.valid());
  EXPECT_FALSE(file.Close(&ec));  // closed once only
  EXPECT_EQ(test_support::ReadFile(log), "one\ntwo\n");

  file = files::File::Open(log, Mode::kTruncate, &ec);
  ASSERT_TRUE(file.valid()) << ec.message();
  EXPECT_TRUE(file.Write("three"));
  // Truncate cut "one\ntwo\n" to nothing before writing "three", so the file now holds five bytes.
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(test_support::ReadFile(log), "three");

  file = files::File::Open(log, Mode::kRead, &ec);
  ASSERT_TRUE(file.valid()) << ec.message();
  EXPECT_EQ(file.Size(), 5u);
  char buffer[16];
  // The first Read returns the five bytes of "three" though the buffer holds 16; the second
  // returns 0 at the end of the file.
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0);
  EXPECT_FALSE(file.Write("x"));  // opened for reading
}

TEST(OpenFile, SeekMovesWhereTheNextReadOrWriteStarts) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "data";
  std::ofstream(path) << "0123456789";
  std::error_code ec;
  files::File file = files::File::Open(path, Mode::kRead, &ec);
  ASSERT_TRUE(file.valid()) << ec.message();
  char buffer[16];
  ASSERT_EQ(file.Read(buffer, sizeof(buffer)), 10);
  ASSERT_TRUE(file.Seek(6, &ec)) << ec.message();
  // Seek sets an absolute offset: after all ten bytes were read, Seek(6) makes the next read
  // return the last four, "6789".
  ASSERT_EQ(file.Read(buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");

  file = files::File::Open(path, Mode::kOverwrite, &ec);
  ASSERT_TRUE(file.valid()) << ec.message();
  ASSERT_TRUE(file.Seek(3, &ec)) << ec.message();
  // kOverwrite keeps the content, so writing "ab" at offset 3 replaces "34" and leaves the rest:
  // "012ab56789".
  EXPECT_TRUE(file.Write("ab"));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(test_support::ReadFile(path), "012ab56789");
  EXPECT_FALSE(file.Seek(0, &ec));  // closed
  EXPECT_EQ(ec, std::errc::bad_file_descriptor);
}

TEST(OpenFile, ALinkOrSomethingOtherThanAFileUnderTheNameIsNeverOpened) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "victim") << "keep";
  fs::create_symlink(dir.path() / "victim", dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  // The error for reading, for the writing modes and for reading and writing.
  struct Case {
    const char* name;
    std::errc read, write, update;
  } cases[] = {
      {"link", std::errc::too_many_symbolic_link_levels, std::errc::too_many_symbolic_link_levels,
       std::errc::too_many_symbolic_link_levels},
      {"dangling", std::errc::too_many_symbolic_link_levels, std::errc::too_many_symbolic_link_levels,
       std::errc::too_many_symbolic_link_levels},
      // Never waited for: a FIFO without a reader fails the open for writing at once.
      {"fifo", std::errc::invalid_argument, std::errc::no_such_device_or_address, std::errc::invalid_argument},
      {"folder", std::errc::invalid_argument, std::errc::is_a_directory, std::errc::is_a_directory},
  };
  for (const Case& tc : cases) {
    for (Mode mode : {Mode::kRead, Mode::kAppend, Mode::kTruncate, Mode::kOverwrite, Mode::kUpdate}) {
      std::error_code ec;
      const files::File file = files::File::Open(dir.path() / tc.name, mode, &ec);
      EXPECT_FALSE(file.valid()) << tc.name << " mode " << static_cast<int>(mode);
      // The mode picks the expected error. For the folder, kRead expects invalid_argument, while
      // kAppend, kTruncate and kOverwrite expect is_a_directory.
      const std::errc want = mode == Mode::kRead ? tc.read : mode == Mode::kUpdate ? tc.update : tc.write;
      EXPECT_EQ(ec.value(), static_cast<int>(want)) << tc.name << " mode " << static_cast<int>(mode) << ": " << ec.message();
      std::FILE* stream = files::OpenStream(dir.path() / tc.name, mode, &ec);
      EXPECT_EQ(stream, nullptr) << tc.name << " mode " << static_cast<int>(mode);
      EXPECT_EQ(ec.value(), static_cast<int>(want)) << tc.name << " stream mode " << static_cast<int>(mode);
      // The open of a file of one name refuses them the same way.
      EXPECT_FALSE(files::File::OpenSole(dir.path() / tc.name, mode, &ec).valid()) << tc.name;
      EXPECT_EQ(ec.value(), static_cast<int>(want)) << tc.name << " sole mode " << static_cast<int>(mode);
      EXPECT_EQ(files::OpenSoleStream(dir.path() / tc.name, mode, &ec), nullptr) << tc.name;
      EXPECT_EQ(ec.value(), static_cast<int>(want)) << tc.name << " sole stream mode " << static_cast<int>(mode);
      // ec holds the sole stream's error here, and each of the refusal errors above must count as
      // a wrong kind of entry.
      EXPECT_TRUE(files::IsWrongKindOfEntry(ec)) << tc.name << " mode " << static_cast<int>(mode);
    }
  }
  // victim's unchanged content shows that no mode cut or wrote through either link.
  EXPECT_EQ(test_support::ReadFile(dir.path() / "victim"), "keep");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));  // the dangling link made nothing
}

// A file that another name reaches too (a hard link to a file elsewhere) is refused by the sole
// opens before anything is cut or written; the same file opens once it has one name left.
TEST(OpenFile, SoleOpensRefuseAFileWithOtherNames) {
  test_support::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  const fs::path other_name = dir.path() / "other_name";
  std::ofstream(victim) << "keep";
  fs::create_hard_link(victim, other_name);
  for (Mode mode : {Mode::kRead, Mode::kAppend, Mode::kTruncate, Mode::kOverwrite, Mode::kUpdate}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::error_code ec;
    EXPECT_FALSE(files::File::OpenSole(other_name, mode, &ec).valid());
    EXPECT_EQ(ec, std::errc::too_many_links);
    EXPECT_EQ(files::OpenSoleStream(other_name, mode, &ec), nullptr);
    EXPECT_EQ(ec, std::errc::too_many_links);
    EXPECT_TRUE(files::IsWrongKindOfEntry(ec));
    // The plain open takes it: the difference is the link count alone.
    EXPECT_TRUE(files::File::Open(other_name, mode == Mode::kTruncate ? Mode::kRead : mode, &ec).valid());
  }
  std::string text;
  std::error_code ec;
  // ReadSoleFile, with a limit of 100 bytes, is refused the same way while the second name exists.
  EXPECT_FALSE(files::ReadSoleFile(other_name, 100, &text, &ec));
  EXPECT_EQ(ec, std::errc::too_many_links);
  EXPECT_EQ(test_support::ReadFile(victim), "keep");

  // Removing the hard link leaves victim with one name, so the sole opens now succeed on it.
  fs::remove(other_name);
  ASSERT_TRUE(files::ReadSoleFile(victim, 100, &text, &ec)) << ec.message();
  EXPECT_EQ(text, "keep");
  files::File file = files::File::OpenSole(victim, Mode::kTruncate, &ec);
  ASSERT_TRUE(file.valid()) << ec.message();
  EXPECT_TRUE(file.Write("new"));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(test_support::ReadFile(victim), "new");
  // The writing modes still make a missing file.
  file = files::File::OpenSole(dir.path() / "made", Mode::kAppend, &ec);
  // The new file "made" has a single name, so the sole check lets the append open create it.
  EXPECT_TRUE(file.valid()) << ec.message();
}

// A fault made on purpose fails the sole opens of one file, in every mode, before anything is
// cut, as a shortage of descriptors would; it says nothing against the file, which opens again
// once the fault has ended. Other files and the plain opens are not touched by it.
TEST(OpenFile, ASoleOpenFaultFailsThatFilesSoleOpensUntilItEnds) {
  test_support::TempDir dir;
  const fs::path faulty = dir.path() / "faulty";
  const fs::path other = dir.path() / "other";
  std::ofstream(faulty) << "keep";
  std::ofstream(other) << "other";
  std::error_code ec;
  std::string text;
  {
    // The fault is tied to this file's path with EMFILE and lasts until `fault` goes out of scope
    // at the closing brace.
    const test_support::ScopedSoleOpenFault fault(faulty.string(), EMFILE);
    for (Mode mode : {Mode::kRead, Mode::kAppend, Mode::kTruncate, Mode::kOverwrite, Mode::kUpdate}) {
      SCOPED_TRACE(static_cast<int>(mode));
      EXPECT_FALSE(files::File::OpenSole(faulty, mode, &ec).valid());
      EXPECT_EQ(ec, std::errc::too_many_files_open);
      // A shortage of descriptors says nothing about the entry, so it must not count as a wrong
      // kind of entry.
      EXPECT_FALSE(files::IsWrongKindOfEntry(ec));
      EXPECT_EQ(files::OpenSoleStream(faulty, mode, &ec), nullptr);
      EXPECT_EQ(ec, std::errc::too_many_files_open);
    }
    EXPECT_FALSE(files::ReadSoleFile(faulty, 100, &text, &ec));
    EXPECT_EQ(ec, std::errc::too_many_files_open);
    EXPECT_EQ(test_support::ReadFile(faulty), "keep");
    // The plain open of the same file and the sole read of another file still succeed: the fault
    // reaches only sole opens of its own path.
    EXPECT_TRUE(files::File::Open(faulty, Mode::kRead, &ec).valid()) << ec.message();
    ASSERT_TRUE(files::ReadSoleFile(other, 100, &text, &ec)) << ec.message();
    EXPECT_EQ(text, "other");
  }
  ASSERT_TRUE(files::ReadSoleFile(faulty, 100, &text, &ec)) << ec.message();
  EXPECT_EQ(text, "keep");
  // Failures that may pass, or that tell nothing about what holds the name.
  for (int code : {EMFILE, ENFILE, EIO, ENOMEM, EACCES, ENOENT, ENOSPC}) {
    EXPECT_FALSE(files::IsWrongKindOfEntry(std::error_code(code, std::generic_category()))) << code;
  }
}

TEST(OpenFile, StreamsOverTheDoorReadAndWriteAsTheirModeSays) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "data";
  std::ofstream(file) << "0123456789";
  std::error_code ec;
  // Update: read and written in place, nothing cut.
  std::FILE* stream = files::OpenStream(file, Mode::kUpdate, &ec);
  ASSERT_NE(stream, nullptr) << ec.message();
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, 4, stream), 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // C requires a seek between a read and a following write on an update stream. It also places the
  // write at offset 2, so "ab" replaces "23".
  ASSERT_EQ(std::fseek(stream, 2, SEEK_SET), 0);
  EXPECT_EQ(std::fwrite("ab", 1, 2, stream), 2u);
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(test_support::ReadFile(file), "01ab456789");
  // Update never makes a file.
  EXPECT_EQ(files::OpenStream(dir.path() / "missing", Mode::kUpdate, &ec), nullptr);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  // Read: a write through the stream fails.
  stream = files::OpenStream(file, Mode::kRead, &ec);
  ASSERT_NE(stream, nullptr) << ec.message();
  // A write may be accepted into the stream's buffer and fail only at the flush, so either failure
  // satisfies the check.
  EXPECT_FALSE(std::fwrite("x", 1, 1, stream) == 1 && std::fflush(stream) == 0);
  EXPECT_EQ(std::fclose(stream), 0);
  // Truncate empties, append adds at the end.
  stream = files::OpenStream(file, Mode::kTruncate, &ec);
  ASSERT_NE(stream, nullptr) << ec.message();
  // fputs returns a non-negative value on success and EOF on failure.
  EXPECT_GE(std::fputs("one", stream), 0);
  EXPECT_EQ(std::fclose(stream), 0);
  stream = files::OpenStream(file, Mode::kAppend, &ec);
  ASSERT_NE(stream, nullptr) << ec.message();
  EXPECT_GE(std::fputs("two", stream), 0);
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(test_support::ReadFile(file), "onetwo");
}

TEST(NoFollowFile, ReadAndCopyRefuseLinksAndBoundTheSize) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "file") << "0123456789";
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  std::string text;
  std::error_code ec;
  ASSERT_TRUE(files::ReadFileNoFollow(dir.path() / "file", 10, &text, &ec)) << ec.message();
  EXPECT_EQ(text, "0123456789");
  // A limit of 9 fails the ten-byte file with file_too_large while 10 passes, so the limit
  // includes its own value.
  EXPECT_FALSE(files::ReadFileNoFollow(dir.path() / "file", 9, &text, &ec));
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_FALSE(files::ReadFileNoFollow(dir.path() / "link", 10, &text, &ec));
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);

  ASSERT_TRUE(files::CopyFileNoFollow(dir.path() / "file", dir.path() / "copy", &ec)) << ec.message();
  EXPECT_EQ(test_support::ReadFile(dir.path() / "copy"), "0123456789");
  EXPECT_FALSE(files::CopyFileNoFollow(dir.path() / "file", dir.path() / "copy", &ec));  // never replaced
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_FALSE(files::CopyFileNoFollow(dir.path() / "link", dir.path() / "copy2", &ec));
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  // The refused copy from a link leaves no destination file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "copy2"));
}
