// The archive tool on 7z archives made at test time by 7zz (and, for damage and hostile
// entries, by the field-by-field builder): what it extracts is what `7zz x` extracts, on the
// parallel LZMA2 path, on the stream path (ARM64, Deflate64) and on the libarchive path; damage,
// unsafe entries and methods no path decodes fail cleanly and leave nothing behind; the decoders
// stay within their memory budget.
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/archive/archive_kit.h"
#include "platform/archive/pn7z/pn7z_api.h"
#include "tests/support/files.h"
#include "tests/support/test_data.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/seven_zip_builder.h"

namespace fs = std::filesystem;
using platform::archive::ArchiveTool;
using platform::archive::ExtractOptions;
using platform::archive::ExtractStats;
using test_support::SevenZipCorruption;
using test_support::SevenZipItem;
using test_support::SevenZipLayout;

namespace {

using test_support::Noise;
using test_support::ReadFile;
using test_support::WriteFile;

// Compressible text, different for each seed.
std::string Text(size_t size, uint32_t seed) {
  static const char* words[] = {"playnook ", "component ", "archive ", "engine ", "store ", "setup ", "数据 ", "install "};
  std::string s;
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 8];
  }
  s.resize(size);
  return s;
}

// ARM64 code: BL and ADRP words (the only ones the ARM64 filter changes) among other words and
// bytes, so that a filter run at the wrong positions, or not at all, changes the output.
std::string Arm64Code(size_t words, uint32_t seed) {
  std::string s;
  s.reserve(words * 4);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < words; ++i) {
    x = x * 1103515245u + 12345u;
    uint32_t word;
    switch ((x >> 8) % 4) {
      case 0: word = 0x94000000u | ((x >> 4) & 0x03FFFFFFu); break;   // BL imm26
      case 1: word = 0x90000000u | ((x & 3u) << 29) | (((x >> 12) & 0x7FFFFu) << 5) | (x & 0x1Fu); break;  // ADRP
      case 2: word = 0xD503201Fu; break;                                 // NOP
      default: word = 0xF9400000u | ((x >> 10) & 0x3FFFFFu); break;      // LDR
    }
    for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>(word >> (8 * b)));
  }
  return s;
}

// A Windows ARM64 program (PE32+, machine 0xAA64) whose one section holds `code`: 7-Zip picks
// the ARM64 filter for it by itself.
std::string Arm64Program(const std::string& code) {
  std::string pe(0x400, '\0');
  auto put16 = [&](size_t at, uint16_t v) {
    pe[at] = static_cast<char>(v), pe[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v)), put16(at + 2, static_cast<uint16_t>(v >> 16));
  };
  pe[0] = 'M', pe[1] = 'Z';
  put32(0x3C, 0x80);
  pe.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(0x84, 0xAA64);  // machine
  put16(0x86, 1);       // sections
  put16(0x94, 240);     // optional header size
  put16(0x96, 0x22);    // executable, large-address aware
  const size_t optional = 0x98;
  put16(optional, 0x20B);  // PE32+
  put32(optional + 16, 0x1000);  // entry point
  put32(optional + 32, 0x1000);  // section alignment
  put32(optional + 36, 0x200);   // file alignment
  put16(optional + 68, 3);       // console
  put32(optional + 108, 16);     // data directories
  const size_t section = optional + 240;
  pe.replace(section, 5, ".text");
  const uint32_t size = static_cast<uint32_t>(code.size());
  put32(section + 8, size);
  put32(section + 12, 0x1000);
  put32(section + 16, size);
  put32(section + 20, 0x400);
  put32(section + 36, 0x60000020);  // code, execute, read
  return pe + code;
}

// A tree as relative path -> "folder", or "file <size> <crc>" (plus " x" when executable).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    const auto status = it->symlink_status();
    if (fs::is_directory(status)) {
      tree[rel] = "folder";
    } else if (fs::is_regular_file(status)) {
      const std::string data = ReadFile(it->path());
      const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
      const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      tree[rel] = "file " + std::to_string(data.size()) + " " + std::to_string(crc) + (exec ? " x" : "");
    } else {
      tree[rel] = "other";
    }
  }
  return tree;
}

// The start header's NextHeaderOffset (little-endian, at byte 12).
uint64_t NextHeaderOffset(const std::string& archive) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(archive[12 + static_cast<size_t>(i)]);
  return v;
}

int SevenZip(std::vector<std::string> args, std::string* output = nullptr) {
  args.insert(args.begin(), "7zz");
  return test_support::RunProgram(args, output);
}

// The source trees, made once for the suite.
struct Sources {
  test_support::TempDir dir;
  fs::path text, elf, tree, big, arm64, mixed, deflate64;
};
Sources* g_sources = nullptr;

class SevenZipExtractTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_sources = new Sources;
    const fs::path root = g_sources->dir.path();
    // Files of text and noise, so that 1 MiB blocks cut through them.
    g_sources->text = root / "text";
    WriteFile(g_sources->text / "a.txt", Text(2500 << 10, 1));
    WriteFile(g_sources->text / "b.bin", Noise(1500 << 10, 2));
    WriteFile(g_sources->text / "sub/c.txt", Text(700 << 10, 3));
    WriteFile(g_sources->text / "sub/d.bin", Noise(3000, 4));
    WriteFile(g_sources->text / "e.txt", Text(1200 << 10, 5));
    // ELF programs, large enough that instructions straddle the cuts of 1 MiB blocks.
    g_sources->elf = root / "elf";
    fs::create_directories(g_sources->elf);
    fs::copy_file("/proc/self/exe", g_sources->elf / "archive_test");
    fs::copy_file(PN7Z_LIBRARY, g_sources->elf / "libpn7z.so");
    fs::permissions(g_sources->elf / "archive_test", fs::perms::owner_all);
    // At least three blocks' worth, however small the build type makes the programs.
    const auto program = fs::file_size(g_sources->elf / "archive_test");
    auto total = program + fs::file_size(g_sources->elf / "libpn7z.so");
    for (int copy = 2; total < (3u << 20) + (512u << 10); ++copy, total += program) {
      fs::copy_file("/proc/self/exe", g_sources->elf / ("archive_test_" + std::to_string(copy)));
    }
    // Empty files and folders, nested, Chinese and long names, many small files.
    g_sources->tree = root / "tree";
    WriteFile(g_sources->tree / "empty.txt", "");
    fs::create_directories(g_sources->tree / "empty folder");
    fs::create_directories(g_sources->tree / "a/b/c/empty too");
    WriteFile(g_sources->tree / "a/b/c/deep.txt", Text(5000, 6));
    WriteFile(g_sources->tree / "中文目录/文件名.txt", "内容");
    const std::string long_name(200, 'n');
    WriteFile(g_sources->tree / (long_name + "1") / (long_name + "2") / (long_name + "3.txt"), Text(100, 7));
    for (int i = 0; i < 300; ++i) {
      WriteFile(g_sources->tree / "many" / ("f" + std::to_string(i) + ".txt"), Text(static_cast<size_t>(i * 7), 8 + i));
    }
    // ARM64 code over more than one LZMA2 block, and a file that starts at an odd offset.
    g_sources->arm64 = root / "arm64";
    WriteFile(g_sources->arm64 / "odd.txt", Text(12345, 15));
    WriteFile(g_sources->arm64 / "program", Arm64Code(700 << 10, 16));
    WriteFile(g_sources->arm64 / "lib/more.so", Arm64Code(100 << 10, 17) + Noise(4001, 18) + Arm64Code(50 << 10, 19));
    // An ARM64 program beside an x86 one and text: a folder for each with its own filter.
    g_sources->mixed = root / "mixed";
    WriteFile(g_sources->mixed / "bin/arm64.exe", Arm64Program(Arm64Code(400 << 10, 20)));
    fs::copy_file(PN7Z_LIBRARY, g_sources->mixed / "bin/libpn7z.so");
    WriteFile(g_sources->mixed / "readme.txt", Text(200 << 10, 26));
    // Noise blocks of 40 and 60 KiB, each repeated: matches at distances past 32 KiB and longer
    // than 258 bytes, which only Deflate64 codes.
    g_sources->deflate64 = root / "deflate64";
    const std::string block40 = Noise(40 << 10, 21), block60 = Noise(60 << 10, 22);
    WriteFile(g_sources->deflate64 / "repeats.bin", block40 + block40 + block40 + block60 + block60 + block60);
    WriteFile(g_sources->deflate64 / "text/words.txt", Text(300 << 10, 23));
    WriteFile(g_sources->deflate64 / "noise.bin", Noise(100 << 10, 24));
    // 16 MiB for four 4 MiB blocks with a 4 MiB dictionary each.
    g_sources->big = root / "big";
    WriteFile(g_sources->big / "big.bin", Text(16 << 20, 9) + Noise(3000, 10));
  }
  static void TearDownTestSuite() {
    delete g_sources;
    g_sources = nullptr;
  }

  void SetUp() override {
    platform::archive::ArchiveError error;
    auto tool = ArchiveTool::Load(PN7Z_LIBRARY, &error);
    ASSERT_TRUE(tool) << error.message;
    tool_ = *tool;
  }

  // 7zz a NAME.7z ARGS SOURCE.
  fs::path Make(const std::string& name, const fs::path& source, std::vector<std::string> args) {
    const fs::path archive = dir_.path() / (name + ".7z");
    args.insert(args.begin(), {"a", "-t7z", "-bd", archive.string()});
    args.push_back(source.string());
    EXPECT_EQ(SevenZip(args), 0) << name;
    return archive;
  }

  fs::path Reference(const fs::path& archive) {
    const fs::path out = dir_.path() / ("ref-" + archive.stem().string());
    EXPECT_EQ(SevenZip({"x", "-y", "-bd", "-o" + out.string(), archive.string()}), 0);
    return out;
  }

  fs::path Fresh(const std::string& name) { return dir_.path() / ("out-" + name + "-" + std::to_string(++outs_)); }

  test_support::TempDir dir_;
  ArchiveTool tool_;
  int outs_ = 0;
};

TEST_F(SevenZipExtractTest, ExtractsWhat7zzExtracts) {
  struct Case {
    const char* name;
    fs::path Sources::*source;
    std::vector<std::string> args;
    bool parallel;
    unsigned min_parts;
    const char* methods;  // words `7zz l` lists among the archive's methods, when they matter
  } cases[] = {
      {"multi-block LZMA2", &Sources::text, {"-m0=LZMA2:d=256k:c=1m", "-mmt=4"}, true, 5, ""},
      {"multi-block LZMA2, plain header", &Sources::text, {"-m0=LZMA2:d=256k:c=1m", "-mmt=4", "-mhc=off"}, true, 5, ""},
      {"single block", &Sources::text, {"-m0=LZMA2", "-mx=3", "-mmt=1"}, true, 1, ""},
      {"BCJ over multi-block LZMA2 on ELF files", &Sources::elf, {"-m0=BCJ", "-m1=LZMA2:d=256k:c=1m", "-mmt=4"}, true, 3, ""},
      {"ELF files at the default level", &Sources::elf, {"-mx=5"}, true, 1, ""},
      {"empty files and folders, Chinese, long and many names", &Sources::tree, {"-mx=3"}, true, 1, ""},
      {"the same with a plain header", &Sources::tree, {"-mx=1", "-mhc=off"}, true, 1, ""},
      {"store (-mx0)", &Sources::text, {"-mx=0"}, false, 0, ""},
      {"PPMd", &Sources::text, {"-m0=PPMd", "-mf=off"}, false, 0, ""},
      {"BZip2", &Sources::tree, {"-m0=BZip2", "-mf=off"}, false, 0, ""},
      {"BCJ2", &Sources::elf, {"-mf=BCJ2"}, false, 0, ""},
      {"LZMA", &Sources::tree, {"-m0=LZMA", "-mf=off"}, false, 0, ""},
      {"Deflate", &Sources::tree, {"-m0=Deflate"}, false, 0, ""},
      {"ARM filter", &Sources::arm64, {"-mf=ARM"}, false, 0, ""},
      {"ARM64 over LZMA2", &Sources::arm64, {"-mf=ARM64"}, true, 1, "ARM64 LZMA2"},
      {"ARM64 over multi-block LZMA2", &Sources::arm64, {"-m0=ARM64", "-m1=LZMA2:d=256k:c=1m", "-mmt=4"}, true, 1, "ARM64 LZMA2"},
      {"ARM64 over LZMA", &Sources::arm64, {"-m0=ARM64", "-m1=LZMA"}, true, 1, "ARM64 LZMA:"},
      {"ARM64 picked by 7-Zip beside x86 and text", &Sources::mixed, {"-mx=5"}, true, 3, "ARM64 LZMA2 BCJ"},
      {"the same over LZMA", &Sources::mixed, {"-m0=LZMA"}, true, 3, "ARM64 LZMA: BCJ"},
      {"ARM64 with a plain header, not solid", &Sources::arm64, {"-mf=ARM64", "-ms=off", "-mhc=off"}, true, 3, "ARM64 LZMA2"},
      {"Deflate64 over long repeats", &Sources::deflate64, {"-m0=Deflate64"}, true, 1, "Deflate64"},
      {"Deflate64 at its highest level", &Sources::deflate64, {"-m0=Deflate64", "-mx=9"}, true, 1, "Deflate64"},
      {"Deflate64 over text and noise", &Sources::text, {"-m0=Deflate64", "-mx=1"}, true, 1, "Deflate64"},
      {"Deflate64 over empty files and folders", &Sources::tree, {"-m0=Deflate64"}, true, 1, "Deflate64"},
      {"Deflate64 under the filters 7-Zip picks for programs", &Sources::mixed, {"-m0=Deflate64"}, true, 3,
       "ARM64 Deflate64 BCJ"},
      {"Deflate under the filters 7-Zip picks for programs", &Sources::mixed, {"-m0=Deflate"}, true, 3,
       "ARM64 Deflate BCJ"},
      {"BZip2 under the filters 7-Zip picks for programs", &Sources::mixed, {"-m0=BZip2", "-mmt=4"}, true, 3,
       "ARM64 BZip2 BCJ"},
      {"ARM64 over Copy", &Sources::arm64, {"-m0=ARM64", "-m1=Copy"}, true, 1, "Copy ARM64"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = Make("case" + std::to_string(++n), g_sources->*c.source, c.args);
    if (*c.methods) {
      std::string listing;
      SevenZip({"l", "-slt", archive.string()}, &listing);
      const size_t at = listing.find("Method = ");
      ASSERT_NE(at, std::string::npos) << listing;
      const std::string methods = listing.substr(at, listing.find('\n', at) - at);
      std::istringstream words(c.methods);
      for (std::string word; words >> word;) {
        EXPECT_NE(methods.find(" " + word), std::string::npos) << word << " not in " << methods;
      }
    }
    const fs::path reference = Reference(archive);
    const fs::path out = Fresh("case");
    ExtractStats stats;
    auto error = tool_.Extract(archive, out, ExtractOptions{0, 4}, &stats);
    ASSERT_FALSE(error) << error->code << " " << error->message;
    EXPECT_EQ(stats.parallel, c.parallel);
    EXPECT_GE(stats.parts, c.min_parts);
    const auto expected = Snapshot(reference);
    EXPECT_GT(expected.size(), 2u);
    EXPECT_EQ(Snapshot(out), expected);
    // A second extraction into the same folder replaces every file.
    WriteFile(out / "stray.txt", "left from before");
    ASSERT_FALSE(tool_.Extract(archive, out, ExtractOptions{0, 4}, &stats));
    fs::remove(out / "stray.txt");
    EXPECT_EQ(Snapshot(out), expected);
  }
}

// Methods no path decodes fail by their name, not as damage, before anything is written: a
// fresh destination is not made, an existing one keeps what it held.
TEST_F(SevenZipExtractTest, UnsupportedMethodsFailByName) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"RISCV filter", {"-mf=RISCV"}, "unsupported compression method: RISCV"},
      {"ARM64 over PPMd", {"-m0=ARM64", "-m1=PPMd"}, "unsupported compression method: ARM64 with PPMd"},
      {"encrypted data", {"-psecret"}, "unsupported compression method: 7zAES (encrypted archive)"},
      {"encrypted data and names", {"-psecret", "-mhe=on"}, "unsupported compression method: 7zAES (encrypted archive)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = Make("unsupported" + std::to_string(++n), g_sources->arm64, c.args);
    const fs::path fresh = Fresh("unsupported");
    auto error = tool_.Extract(archive, fresh, ExtractOptions{0, 4}, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, PN7Z_E_READ);
    EXPECT_EQ(error->message, c.message);
    EXPECT_FALSE(fs::exists(fresh));
    const fs::path existing = Fresh("unsupported-existing");
    WriteFile(existing / "kept.txt", "kept");
    const auto before = Snapshot(existing);
    ASSERT_TRUE(tool_.Extract(archive, existing, ExtractOptions{0, 4}, nullptr));
    EXPECT_EQ(Snapshot(existing), before);
  }
  // 7-Zip's own choices for ARM64 and x86 programs side by side, where the x86 one is a method
  // only libarchive decodes.
  struct Mixed {
    std::vector<std::string> args;
    const char* message;
  } mixed[] = {
      {{"-mx=9"}, "unsupported compression method: ARM64 together with BCJ2 in one archive"},
      {{"-m0=PPMd"}, "unsupported compression method: ARM64 with PPMd"},
  };
  for (const auto& c : mixed) {
    SCOPED_TRACE(c.message);
    const fs::path archive = Make("mixed" + std::to_string(++n), g_sources->mixed, c.args);
    const fs::path out = Fresh("mixed");
    auto error = tool_.Extract(archive, out, ExtractOptions{0, 4}, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    EXPECT_FALSE(fs::exists(out));
  }

  // A name twice (left to libarchive elsewhere) with a method libarchive cannot read.
  const fs::path twice = Make("twice", g_sources->arm64, {"-mf=ARM64"});
  ASSERT_EQ(SevenZip({"rn", "-bd", twice.string(), "arm64/odd.txt", "arm64/program"}), 0);
  const fs::path twice_out = Fresh("twice");
  auto twice_error = tool_.Extract(twice, twice_out, ExtractOptions{0, 4}, nullptr);
  ASSERT_TRUE(twice_error);
  EXPECT_EQ(twice_error->message, "unsupported compression method: ARM64 in an archive that holds arm64/program twice");
  EXPECT_FALSE(fs::exists(twice_out));

  // A coder id no 7z method has.
  SevenZipLayout layout;
  layout.corruption = SevenZipCorruption{"coder_id", 0x40, 0};
  WriteFile(dir_.path() / "unknown.7z", test_support::BuildSevenZip({{"a.txt", Text(1000, 25)}}, layout));
  const fs::path out = Fresh("unknown");
  auto error = tool_.Extract(dir_.path() / "unknown.7z", out, ExtractOptions{0, 4}, nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "unsupported compression method id 0x61");
  EXPECT_FALSE(fs::exists(out));
}

// Damage found by the parallel path after files were written: an error, and everything the
// extraction made is gone again (the destination too, when it made it).
TEST_F(SevenZipExtractTest, DamageFoundLateLeavesNothing) {
  // Blocks of 1 MiB: "span.bin" runs from the first block into the second.
  const std::vector<SevenZipItem> items = {
      {"top/first.txt", Text(600 << 10, 11)},
      {"top/span.bin", Text(900 << 10, 12)},
      {"top/sub/inside.bin", Noise(300 << 10, 13)},
      {"top/empty.txt", "", SevenZipItem::kEmptyFile},
      {"top/folder", "", SevenZipItem::kFolder},
      {"top/last.txt", Text(700 << 10, 14)},
  };
  struct Case {
    const char* name;
    size_t file;  // among the files with data
  } cases[] = {{"a file in one part", 0}, {"a file that spans two parts", 1}, {"the last file", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SevenZipLayout layout;
    layout.block_size = 1 << 20;
    layout.corruption = SevenZipCorruption{"file_crc", 1, c.file};
    WriteFile(dir_.path() / "crc.7z", test_support::BuildSevenZip(items, layout));
    const fs::path out = Fresh("crc");
    ExtractStats stats;
    auto error = tool_.Extract(dir_.path() / "crc.7z", out, ExtractOptions{0, 4}, &stats);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, PN7Z_E_READ);
    EXPECT_NE(error->message.find("CRC mismatch"), std::string::npos) << error->message;
    EXPECT_TRUE(stats.parallel);
    EXPECT_EQ(stats.parts, 3u);
    EXPECT_FALSE(fs::exists(out)) << testing::PrintToString(Snapshot(out));
  }
  // The same archive with its CRCs right extracts in full.
  SevenZipLayout layout;
  layout.block_size = 1 << 20;
  WriteFile(dir_.path() / "good.7z", test_support::BuildSevenZip(items, layout));
  const fs::path out = Fresh("good");
  ASSERT_FALSE(tool_.Extract(dir_.path() / "good.7z", out, ExtractOptions{0, 4}, nullptr));
  EXPECT_EQ(ReadFile(out / "top/span.bin"), items[1].data);
  EXPECT_EQ(ReadFile(out / "top/last.txt"), items[5].data);
  EXPECT_TRUE(fs::is_directory(out / "top/folder"));
}

TEST_F(SevenZipExtractTest, DamagedPackedDataFailsCleanly) {
  const fs::path archive = Make("blocks", g_sources->text, {"-m0=LZMA2:d=256k:c=1m", "-mmt=4", "-mhc=off"});
  const std::string bytes = ReadFile(archive);
  const uint64_t header_at = 32 + NextHeaderOffset(bytes);
  auto with = [&](size_t at, uint8_t value) {
    std::string b = bytes;
    b[at] = static_cast<char>(value);
    return b;
  };
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      {"invalid first control byte", with(32, 0x03)},
      {"first chunk without a dictionary reset", with(32, 0xA0)},
      {"a flipped byte in the second part", with(32 + (header_at - 32) / 3, static_cast<uint8_t>(bytes[32 + (header_at - 32) / 3] ^ 0x40))},
      {"a flipped byte near the end", with(header_at - 100, static_cast<uint8_t>(bytes[header_at - 100] ^ 0x01))},
      {"the end marker replaced", with(header_at - 1, 0x01)},
      {"cut in the middle", bytes.substr(0, bytes.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_.path() / "damaged.7z", c.archive);
    const fs::path out = Fresh("damaged");
    auto error = tool_.Extract(dir_.path() / "damaged.7z", out, ExtractOptions{0, 4}, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, PN7Z_E_READ) << error->message;
    EXPECT_NE(error->message.find("damaged"), std::string::npos) << error->message;
    EXPECT_FALSE(fs::exists(out)) << testing::PrintToString(Snapshot(out));
  }
}

// A flipped byte anywhere in the signature header or the next header (its CRCs left as they
// are): a clear error with nothing left behind, or (a byte nothing reads) the same files.
TEST_F(SevenZipExtractTest, EveryHeaderByteFlipped) {
  const fs::path small = dir_.path() / "small";
  WriteFile(small / "a.txt", Text(3000, 20));
  WriteFile(small / "dir/b.txt", Text(2000, 21));
  WriteFile(small / "empty.txt", "");
  fs::create_directories(small / "folder");
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain header" : "packed header");
    std::vector<std::string> args = {"-mx=3"};
    if (plain) args.push_back("-mhc=off");
    const fs::path archive = Make(plain ? "plain" : "packed", small, args);
    const auto expected = Snapshot(Reference(archive));
    const std::string bytes = ReadFile(archive);
    const size_t header_at = 32 + static_cast<size_t>(NextHeaderOffset(bytes));
    ASSERT_LT(header_at, bytes.size());
    for (size_t at = 0; at < bytes.size(); ++at) {
      if (at == 32) at = header_at;
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
      WriteFile(dir_.path() / "flipped.7z", damaged);
      const fs::path out = Fresh("flip");
      auto error = tool_.Extract(dir_.path() / "flipped.7z", out);
      if (error) {
        EXPECT_FALSE(error->message.empty()) << at;
        EXPECT_FALSE(fs::exists(out)) << "byte " << at << ": " << error->message;
      } else {
        // Only the version bytes are covered by no CRC.
        EXPECT_TRUE(at == 6 || at == 7) << "byte " << at << " flipped, yet extracted";
        EXPECT_EQ(Snapshot(out), expected) << "byte " << at;
      }
    }
  }
}

// Damage in the packed data of folders decoded as one stream (ARM64 over each codec, Deflate64):
// an error, and nothing left behind.
TEST_F(SevenZipExtractTest, DamagedStreamFoldersFailCleanly) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } kinds[] = {
      {"ARM64 over LZMA2", {"-mf=ARM64", "-mhc=off"}},
      {"ARM64 over LZMA", {"-m0=ARM64", "-m1=LZMA", "-mhc=off"}},
      {"Deflate64", {"-m0=Deflate64", "-mhc=off"}},
      {"ARM64 over Deflate64", {"-m0=ARM64", "-m1=Deflate64", "-mhc=off"}},
      {"ARM64 over Deflate", {"-m0=ARM64", "-m1=Deflate", "-mhc=off"}},
      {"ARM64 over BZip2", {"-m0=ARM64", "-m1=BZip2", "-mhc=off"}},
      {"ARM64 over Copy", {"-m0=ARM64", "-m1=Copy", "-mhc=off"}},
  };
  int n = 0;
  for (const auto& kind : kinds) {
    const fs::path archive = Make("stream" + std::to_string(++n), g_sources->arm64, kind.args);
    const std::string bytes = ReadFile(archive);
    const uint64_t header_at = 32 + NextHeaderOffset(bytes);
    for (uint64_t at : {uint64_t{32}, 32 + (header_at - 32) / 2, header_at - 2}) {
      SCOPED_TRACE(std::string(kind.name) + ", byte " + std::to_string(at));
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x21);
      WriteFile(dir_.path() / "damaged.7z", damaged);
      const fs::path out = Fresh("stream");
      ExtractStats stats;
      auto error = tool_.Extract(dir_.path() / "damaged.7z", out, ExtractOptions{0, 4}, &stats);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, PN7Z_E_READ) << error->message;
      EXPECT_NE(error->message.find("damaged"), std::string::npos) << error->message;
      EXPECT_TRUE(stats.parallel);
      EXPECT_FALSE(fs::exists(out)) << testing::PrintToString(Snapshot(out));
    }
  }
}

// One header field with a wrong value and every CRC right: the container reader's own checks.
TEST_F(SevenZipExtractTest, WrongHeaderFieldsFailCleanly) {
  const std::vector<SevenZipItem> items = {
      {"f/one.txt", Text(40000, 30), SevenZipItem::kFile, 0x20u},
      {"f/two.bin", Noise(30000, 31)},
      {"f/three.txt", Text(50000, 32)},
      {"f/empty.txt", "", SevenZipItem::kEmptyFile},
      {"f/folder", "", SevenZipItem::kFolder},
  };
  struct Case {
    const char* field;
    int64_t delta;
  } cases[] = {
      {"next_header_offset", 1},  {"next_header_offset", -1}, {"next_header_size", 1},
      {"next_header_size", -1},   {"pack_pos", 1},            {"pack_count", 1},
      {"pack_size", 1},           {"pack_size", -2},          {"folder_count", 1},
      {"coder_count", 1},         {"coder_id", 1},            {"dictionary", 41},
      {"unpack_size", 1},         {"unpack_size", -1},        {"substream_count", 1},
      {"substream_count", -1},    {"substream_size", 1},      {"substream_size", -1},
      {"file_crc", 1},            {"file_count", 1},          {"file_count", -1},
      {"empty_stream_size", 1},   {"names_size", 1},          {"names_size", -1},
      {"attribute_size", 1},      {"attribute_size", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.delta));
    SevenZipLayout layout;
    layout.block_size = 64 << 10;
    layout.corruption = SevenZipCorruption{c.field, c.delta, 0};
    WriteFile(dir_.path() / "field.7z", test_support::BuildSevenZip(items, layout));
    const fs::path out = Fresh("field");
    auto error = tool_.Extract(dir_.path() / "field.7z", out);
    ASSERT_TRUE(error);
    EXPECT_NE(error->code, PN7Z_E_WRITE) << error->message;
    EXPECT_FALSE(error->message.empty());
    EXPECT_FALSE(fs::exists(out)) << testing::PrintToString(Snapshot(out));
  }
  SevenZipLayout layout;
  layout.block_size = 64 << 10;
  WriteFile(dir_.path() / "good.7z", test_support::BuildSevenZip(items, layout));
  const fs::path out = Fresh("good");
  ExtractStats stats;
  ASSERT_FALSE(tool_.Extract(dir_.path() / "good.7z", out, {}, &stats));
  EXPECT_TRUE(stats.parallel);
  EXPECT_EQ(ReadFile(out / "f/three.txt"), items[2].data);
}

TEST_F(SevenZipExtractTest, UnsafeEntriesAreRefusedOnTheParallelPath) {
  constexpr uint32_t kUnix = 0x8000;
  struct Case {
    const char* name;
    SevenZipItem item;
  } cases[] = {
      {"dot-dot", {"../escape.txt", "evil"}},
      {"nested dot-dot", {"a/../../escape.txt", "evil"}},
      {"backslash dot-dot", {"a\\..\\..\\escape.txt", "evil"}},
      {"absolute", {"/tmp/pn-absolute-escape.txt", "evil"}},
      {"drive-qualified", {"C:escape.txt", "evil"}},
      {"unix link", {"link", "/etc", SevenZipItem::kFile, kUnix | (static_cast<uint32_t>(S_IFLNK | 0777) << 16)}},
      {"fifo", {"fifo", "", SevenZipItem::kEmptyFile, kUnix | (static_cast<uint32_t>(S_IFIFO | 0644) << 16)}},
      {"windows reparse point", {"junction", "", SevenZipItem::kFolder, 0x410u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_.path() / "unsafe.7z",
               test_support::BuildSevenZip({{"ok/first.txt", Text(70000, 40)}, c.item, {"ok/last.txt", "last"}}));
    const fs::path out = Fresh("unsafe");
    ExtractStats stats;
    auto error = tool_.Extract(dir_.path() / "unsafe.7z", out, {}, &stats);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, PN7Z_E_UNSAFE_ENTRY) << error->message;
    EXPECT_NE(error->message.find("unsafe entry"), std::string::npos);
    EXPECT_TRUE(stats.parallel);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/pn-absolute-escape.txt"));
  }
}

TEST_F(SevenZipExtractTest, LinksStoredBy7zzAreRefused) {
  const fs::path source = dir_.path() / "links";
  WriteFile(source / "real.txt", Text(50000, 50));
  fs::create_directory_symlink("/etc", source / "etc-link");
  fs::create_symlink("real.txt", source / "file-link");
  const fs::path archive = Make("links", source, {"-snl", "-mx=3"});
  const fs::path out = Fresh("links");
  ExtractStats stats;
  auto error = tool_.Extract(archive, out, {}, &stats);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, PN7Z_E_UNSAFE_ENTRY) << error->message;
  EXPECT_TRUE(stats.parallel);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(SevenZipExtractTest, LinksPlantedInTheDestinationAreNotFollowed) {
  const fs::path outside = dir_.path() / "outside";
  WriteFile(outside / "target.txt", "original");
  WriteFile(dir_.path() / "planted.7z", test_support::BuildSevenZip({{"file.txt", "new"}, {"sub/inner.txt", "inner"}}));

  // A link in the way of a folder: the entry is refused and nothing is written through it.
  const fs::path out1 = Fresh("planted-folder");
  fs::create_directories(out1);
  fs::create_directory_symlink(outside, out1 / "sub");
  ExtractStats stats;
  auto error = tool_.Extract(dir_.path() / "planted.7z", out1, {}, &stats);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, PN7Z_E_UNSAFE_ENTRY) << error->message;
  EXPECT_TRUE(stats.parallel);
  EXPECT_FALSE(fs::exists(outside / "inner.txt"));
  EXPECT_FALSE(fs::exists(out1 / "file.txt"));

  // A link at a file's name: replaced by the file, its target untouched.
  const fs::path out2 = Fresh("planted-file");
  fs::create_directories(out2);
  fs::create_symlink(outside / "target.txt", out2 / "file.txt");
  ASSERT_FALSE(tool_.Extract(dir_.path() / "planted.7z", out2, {}, &stats));
  EXPECT_EQ(ReadFile(outside / "target.txt"), "original");
  EXPECT_FALSE(fs::is_symlink(out2 / "file.txt"));
  EXPECT_EQ(ReadFile(out2 / "file.txt"), "new");
}

// A failed extraction takes away only what it made: a retry into the same folder finds what
// was there before, and a good archive then extracts in full.
TEST_F(SevenZipExtractTest, RetryAfterAFailureFindsTheFolderAsBefore) {
  const fs::path out = Fresh("retry");
  WriteFile(out / "before/kept.txt", "kept");
  const std::vector<SevenZipItem> items = {{"before/new.txt", Text(300000, 60)}, {"fresh/a.txt", Text(900000, 61)},
                                           {"fresh/b/c.txt", Text(400000, 62)}};
  SevenZipLayout bad;
  bad.block_size = 512 << 10;
  bad.corruption = SevenZipCorruption{"file_crc", 1, 2};
  WriteFile(dir_.path() / "bad.7z", test_support::BuildSevenZip(items, bad));
  const auto before = Snapshot(out);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(tool_.Extract(dir_.path() / "bad.7z", out, ExtractOptions{0, 4}, nullptr));
    EXPECT_EQ(Snapshot(out), before);
  }
  SevenZipLayout good;
  good.block_size = 512 << 10;
  WriteFile(dir_.path() / "good.7z", test_support::BuildSevenZip(items, good));
  ASSERT_FALSE(tool_.Extract(dir_.path() / "good.7z", out, ExtractOptions{0, 4}, nullptr));
  EXPECT_EQ(ReadFile(out / "before/kept.txt"), "kept");
  EXPECT_EQ(ReadFile(out / "fresh/b/c.txt"), items[2].data);
}

// The pool is sized from the memory budget: a dictionary that is large for the budget lowers
// the parallelism instead of raising the memory; a dictionary larger than its part is capped.
TEST_F(SevenZipExtractTest, DecodersStayWithinTheMemoryBudget) {
  const fs::path archive = Make("dict", g_sources->big, {"-m0=LZMA2:d=4m:c=4m", "-mx=1", "-mmt=4"});
  const auto expected = Snapshot(Reference(archive));
  struct Case {
    uint64_t budget;
    unsigned threads;
    unsigned min_workers, max_workers;
  } cases[] = {{12 << 20, 8, 1, 2}, {256 << 20, 4, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    const fs::path out = Fresh("dict");
    ExtractStats stats;
    auto error = tool_.Extract(archive, out, ExtractOptions{c.budget, c.threads}, &stats);
    ASSERT_FALSE(error) << error->message;
    EXPECT_TRUE(stats.parallel);
    EXPECT_GE(stats.parts, 4u);
    EXPECT_GE(stats.workers, c.min_workers);
    EXPECT_LE(stats.workers, c.max_workers);
    EXPECT_GT(stats.peak_decoder_memory, 4u << 20);
    EXPECT_LE(stats.peak_decoder_memory, c.budget);
    EXPECT_EQ(Snapshot(out), expected);
  }

  // A 1.5 GiB dictionary declared for parts of 1 MiB.
  SevenZipLayout layout;
  layout.block_size = 1 << 20;
  layout.dictionary = 3u << 29;
  const std::string data = Text(3 << 20, 70);
  WriteFile(dir_.path() / "huge-dict.7z", test_support::BuildSevenZip({{"data.txt", data}}, layout));
  const fs::path out = Fresh("huge-dict");
  ExtractStats stats;
  ASSERT_FALSE(tool_.Extract(dir_.path() / "huge-dict.7z", out, ExtractOptions{8 << 20, 4}, &stats));
  EXPECT_EQ(stats.parts, 3u);
  EXPECT_GE(stats.workers, 2u);
  EXPECT_LE(stats.peak_decoder_memory, 8u << 20);
  EXPECT_EQ(ReadFile(out / "data.txt"), data);
}

}  // namespace
