#include "platform/archive/archive_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/archive/pn7z/pn7z_api.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
using platform::archive::ArchiveTool;

namespace {

struct Entry {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  std::string link = {};  // symlink target
};

// Writes a 7z archive with libarchive directly, so malformed entries can be made too.
void Write7z(const fs::path& path, const std::vector<Entry>& entries) {
  // Names are UTF-8: the writer converts them with the thread's character type.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t old = uselocale(utf8);
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname_utf8(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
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

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ArchiveKitTest : public testing::Test {
 protected:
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
  std::ofstream(out / "Setup.exe") << "old content that is longer";
  auto failure = tool_.Extract(dir_.path() / "a.7z", out);
  ASSERT_FALSE(failure) << failure->code << " " << failure->message;
  EXPECT_EQ(Read(out / "Setup.exe"), "MZ setup");
  EXPECT_EQ(Read(out / "resources/icon/apk.ico"), "ICON");
  EXPECT_EQ(Read(out / "bin/data.bin"), big);
  EXPECT_TRUE(fs::is_regular_file(out / "empty.txt"));
  EXPECT_EQ(Read(out / "名字/文件.txt"), "unicode");
}

TEST_F(ArchiveKitTest, UnsafeEntriesAreRefused) {
  struct Case { const char* name; std::vector<Entry> entries; } cases[] = {
      {"dot-dot", {{"ok.txt", "1"}, {"../escape.txt", "evil"}}},
      {"nested dot-dot", {{"a/../../escape.txt", "evil"}}},
      {"absolute", {{"/tmp/escape.txt", "evil"}}},
      {"symlink", {{"link", "", AE_IFLNK, "/etc"}}},
  };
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
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link")));
  }
}

TEST_F(ArchiveKitTest, BrokenArchives) {
  std::ofstream(dir_.path() / "not.7z") << "this is not an archive";
  auto e1 = tool_.Extract(dir_.path() / "not.7z", dir_.path() / "o1");
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->code, PN7Z_E_OPEN);
  auto e2 = tool_.Extract(dir_.path() / "missing.7z", dir_.path() / "o2");
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->code, PN7Z_E_OPEN);
  std::string data(1 << 20, 'q');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  Write7z(dir_.path() / "full.7z", {{"f.bin", data}});
  std::string bytes = Read(dir_.path() / "full.7z");
  std::ofstream(dir_.path() / "cut.7z", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_TRUE(tool_.Extract(dir_.path() / "cut.7z", dir_.path() / "o3"));
}

TEST_F(ArchiveKitTest, CreateRoundTrip) {
  std::ofstream(dir_.path() / "diagnosis.log") << "log text";
  std::ofstream(dir_.path() / "System.evtx") << "events";
  ASSERT_FALSE(tool_.Create(dir_.path() / "pack.7z", {{dir_.path() / "diagnosis.log", "PlaynookDiagnosis/diagnosis.log"},
                                                      {dir_.path() / "System.evtx", "PlaynookDiagnosis/System.evtx"}}));
  ASSERT_FALSE(tool_.Extract(dir_.path() / "pack.7z", dir_.path() / "unpacked"));
  EXPECT_EQ(Read(dir_.path() / "unpacked/PlaynookDiagnosis/diagnosis.log"), "log text");
  auto bad = tool_.Create(dir_.path() / "bad.7z", {{dir_.path() / "nope", "x"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, PN7Z_E_OPEN);
}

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
