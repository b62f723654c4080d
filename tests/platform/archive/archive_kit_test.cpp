/*
 * Tests the archive tool loaded from the pn7z library against 7z archives that Write7z builds
 * through libarchive, including entries the tool must refuse. The fixture loads the tool before
 * each test and gives each test its own temporary folder. Each test extracts or creates through
 * ArchiveTool and then checks the files on disk. The tests cover a full tree that overwrites an
 * existing file, unsafe entries whose partial output is taken away, and damaged or cut archives
 * that leave no fresh destination and leave an existing folder as it was. They also cover a
 * create-then-extract round trip and the load errors for missing or foreign libraries.
 */
#include "platform/archive/archive_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/archive/pn7z/pn7z_api.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
using platform::archive::ArchiveTool;

namespace {

using test_support::ReadFile;
using test_support::WriteFile;

// One entry for Write7z: `type` is a libarchive file type, `data` is written only when non-empty,
// and `link` is used only for AE_IFLNK entries.
struct Entry {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  std::string link = {};  // symlink target
};

// Writes a 7z archive with libarchive directly, so malformed entries can be made too.
// `compression`: libarchive's 7zip "compression" option ("store", "lzma2", ...), or its default.
void Write7z(const fs::path& path, const std::vector<Entry>& entries, const char* compression = nullptr) {
  // Names are UTF-8: the writer converts them with the thread's character type.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // uselocale changes only this thread's locale; the old one is put back after the writer is
  // freed.
  locale_t old = uselocale(utf8);
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  if (compression) {
    // A failed ASSERT here returns from Write7z only; the calling test carries on.
    ASSERT_EQ(archive_write_set_format_option(a, "7zip", "compression", compression), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname_utf8(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    // Folders get 0755 and every other entry 0644.
    archive_entry_set_perm(en, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    // Only regular files declare a size, so folders and links carry no data bytes.
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, en);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  uselocale(old);
  freelocale(utf8);
}

class ArchiveKitTest : public testing::Test {
 protected:
  // When the library fails to load, the ASSERT stops the test before its body runs, and
  // error.message says why.
  void SetUp() override {
    platform::archive::ArchiveError error;
    auto t = ArchiveTool::Load(PN7Z_LIBRARY, &error);
    ASSERT_TRUE(t) << error.message;
    tool_ = *t;
  }
  test_support::TempDir dir_;
  ArchiveTool tool_;
};

TEST_F(ArchiveKitTest, ExtractsATreeAndReplacesFiles) {
  // 3 << 20 is 3145728 bytes of 'x'. Every 4093rd byte is set from its own index, so a chunk
  // written at the wrong place changes the content.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  Write7z(dir_.path() / "a.7z", {{"Setup.exe", "MZ setup"},
                                 {"resources/", "", AE_IFDIR},
                                 {"resources/icon/apk.ico", "ICON"},
                                 {"bin/data.bin", big},
                                 {"empty.txt", ""},
                                 {"名字/文件.txt", "unicode"}});
  fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  // Setup.exe already exists with longer content, so expecting exactly "MZ setup" shows that the
  // old file is replaced rather than written over in place.
  std::ofstream(out / "Setup.exe") << "old content that is longer";
  auto failure = tool_.Extract(dir_.path() / "a.7z", out);
  ASSERT_FALSE(failure) << failure->code << " " << failure->message;
  EXPECT_EQ(ReadFile(out / "Setup.exe"), "MZ setup");
  EXPECT_EQ(ReadFile(out / "resources/icon/apk.ico"), "ICON");
  EXPECT_EQ(ReadFile(out / "bin/data.bin"), big);
  // empty.txt has no data, so the test checks only that it exists as a regular file.
  EXPECT_TRUE(fs::is_regular_file(out / "empty.txt"));
  EXPECT_EQ(ReadFile(out / "名字/文件.txt"), "unicode");
}

TEST_F(ArchiveKitTest, UnsafeEntriesAreRefused) {
  struct Case { const char* name; std::vector<Entry> entries; } cases[] = {
      {"dot-dot", {{"ok.txt", "1"}, {"../escape.txt", "evil"}}},
      {"nested dot-dot", {{"a/../../escape.txt", "evil"}}},
      {"absolute", {{"/tmp/escape.txt", "evil"}}},
      {"symlink", {{"link", "", AE_IFLNK, "/etc"}}},
  };
  // Each case has its own archive and its own fresh destination, so files left by one case cannot
  // hide or cause the failure of another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path archive = dir_.path() / (std::string(c.name) + ".7z");
    Write7z(archive, c.entries);
    fs::path out = dir_.path() / (std::string("out-") + c.name);
    auto error = tool_.Extract(archive, out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, PN7Z_E_UNSAFE_ENTRY);
    EXPECT_NE(error->message.find("unsafe entry"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
    // symlink_status looks at the link itself, so a link left behind counts even when its target
    // is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link")));
    EXPECT_FALSE(fs::exists(out / "ok.txt"));  // written before the refusal, then taken away
  }
}

// Bytes that do not compress, so a flipped byte lands in data, not in a long match.
std::string Noise(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  // Each byte comes from (i + seed) times a fixed odd multiplier, shifted right by 13. Seed 2
  // therefore gives seed 1's bytes moved one place: Noise(n, 2)[i] == Noise(n, 1)[i + 1].
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return data;
}

// Files below `dir` (recursively), as relative paths.
std::vector<std::string> FilesBelow(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // Passing `ec` turns a missing folder into an empty list instead of an exception, so the listing
  // can be printed for a folder that should not exist.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    found.push_back(fs::relative(it->path(), dir).string());
  }
  // The paths are sorted so that comparing them does not depend on directory order.
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(ArchiveKitTest, BrokenArchives) {
  // Two files, the second one damaged or cut: the first one extracts before the damage is seen.
  const std::string first = Noise(300 << 10, 1), second = Noise(1 << 20, 2);
  const std::vector<Entry> two = {{"dir/first.bin", first}, {"dir/sub/second.bin", second}};
  Write7z(dir_.path() / "store.7z", two, "store");
  Write7z(dir_.path() / "lzma2.7z", two, "lzma2");
  const std::string stored = ReadFile(dir_.path() / "store.7z"), packed = ReadFile(dir_.path() / "lzma2.7z");
  auto flip = [](std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    return bytes;
  };
  // Stored data starts right after the 32-byte signature header.
  WriteFile(dir_.path() / "store-flip.7z", flip(stored, 32 + first.size() + 4096));
  // The cut keeps first.bin whole and only 4096 bytes of second.bin.
  WriteFile(dir_.path() / "store-cut.7z", stored.substr(0, 32 + first.size() + 4096));
  // The flip lands three quarters of the way through everything after the 32-byte signature
  // header.
  WriteFile(dir_.path() / "lzma2-flip.7z", flip(packed, 32 + (packed.size() - 32) * 3 / 4));
  WriteFile(dir_.path() / "lzma2-cut.7z", packed.substr(0, packed.size() / 2));
  WriteFile(dir_.path() / "not.7z", "this is not an archive");

  struct Case {
    const char* name;
    const char* archive;
    int code;
  } cases[] = {
      {"not an archive", "not.7z", PN7Z_E_OPEN},
      {"missing", "missing.7z", PN7Z_E_OPEN},
      {"stored data with a flipped byte", "store-flip.7z", PN7Z_E_READ},
      {"stored data cut short", "store-cut.7z", PN7Z_E_READ},
      {"lzma2 data with a flipped byte", "lzma2-flip.7z", PN7Z_E_READ},
      {"lzma2 data cut short", "lzma2-cut.7z", PN7Z_E_READ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh destination is taken away again; a folder that was there keeps what it held.
    const fs::path fresh = dir_.path() / (std::string("fresh-") + c.archive);
    auto error = tool_.Extract(dir_.path() / c.archive, fresh);
    // This is checked before the error, so anything left behind is reported with its file listing
    // even when extraction wrongly succeeded.
    EXPECT_FALSE(fs::exists(fresh)) << testing::PrintToString(FilesBelow(fresh));
    if (!error) {
      // The case is recorded as a failure and skipped, since `error` is empty and cannot be
      // dereferenced below.
      ADD_FAILURE() << "extracted";
      continue;
    }
    EXPECT_EQ(error->code, c.code) << error->message;
    EXPECT_FALSE(error->message.empty());

    const fs::path kept = dir_.path() / (std::string("kept-") + c.archive);
    fs::create_directories(kept / "dir");
    std::ofstream(kept / "dir/mine.txt") << "mine";
    // The extraction must fail again and leave exactly dir and dir/mine.txt, so any file written
    // before the damage was found is taken away again.
    EXPECT_TRUE(tool_.Extract(dir_.path() / c.archive, kept));
    EXPECT_EQ(FilesBelow(kept), (std::vector<std::string>{"dir", "dir/mine.txt"}));
  }
  // The same archives undamaged extract in full.
  for (const char* name : {"store.7z", "lzma2.7z"}) {
    const fs::path out = dir_.path() / (std::string("whole-") + name);
    auto error = tool_.Extract(dir_.path() / name, out);
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(ReadFile(out / "dir/first.bin"), first);
    EXPECT_EQ(ReadFile(out / "dir/sub/second.bin"), second);
  }
}

TEST_F(ArchiveKitTest, CreateRoundTrip) {
  std::ofstream(dir_.path() / "diagnosis.log") << "log text";
  std::ofstream(dir_.path() / "System.evtx") << "events";
  // Create takes pairs of a source file and its name inside the archive, and it returns nothing on
  // success.
  ASSERT_FALSE(tool_.Create(dir_.path() / "pack.7z", {{dir_.path() / "diagnosis.log", "PlaynookDiagnosis/diagnosis.log"},
                                                      {dir_.path() / "System.evtx", "PlaynookDiagnosis/System.evtx"}}));
  ASSERT_FALSE(tool_.Extract(dir_.path() / "pack.7z", dir_.path() / "unpacked"));
  EXPECT_EQ(ReadFile(dir_.path() / "unpacked/PlaynookDiagnosis/diagnosis.log"), "log text");
  // A source file that does not exist makes Create fail with PN7Z_E_OPEN.
  auto bad = tool_.Create(dir_.path() / "bad.7z", {{dir_.path() / "nope", "x"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, PN7Z_E_OPEN);
}

// A missing file, a file that is not a library, and a library without the tool's interface each
// give a different code. The same `error` is reused, so each call must overwrite it.
TEST(ArchiveToolLoad, MissingOrForeignLibrary) {
  test_support::TempDir dir;
  platform::archive::ArchiveError error;
  EXPECT_FALSE(ArchiveTool::Load(dir.path() / "7za.dll", &error));
  EXPECT_EQ(error.code, 2);
  std::ofstream(dir.path() / "junk.dll") << "not a library";
  EXPECT_FALSE(ArchiveTool::Load(dir.path() / "junk.dll", &error));
  EXPECT_EQ(error.code, 193);
  EXPECT_FALSE(ArchiveTool::Load(FOREIGN_LIBRARY, &error));
  EXPECT_EQ(error.code, 127);
}

}  // namespace
