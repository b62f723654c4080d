// The archive tool's extraction, timed by the bench script against bsdtar and 7zz.
//   extract_bench prepare DIR MIB          writes MIB MiB of files (half text-like, half random)
//   extract_bench prepare-small DIR COUNT  writes COUNT small text-like files (0.5 to 8 KiB)
//   extract_bench extract ARCHIVE OUT      extracts ARCHIVE into OUT with the archive tool
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/archive/archive_kit.h"

namespace {

namespace fs = std::filesystem;

// Writes mib*4 files of 256 KiB, alternating compressible word text (even i) and random bytes (odd
// i); for example, mib 2 gives f0 to f7, all in d0. The fixed seed 7 makes every run write the
// same bytes. Returns 1 at the first failed write.
int Prepare(const fs::path& dir, long mib) {
  std::mt19937_64 gen(7);
  const char* words[] = {"playnook ", "component ", "archive ", "engine ", "store ", "setup ", "install ", "data "};
  const size_t file_size = 256 << 10;  // 256 KiB files, 4 per MiB, in folders of 64
  std::string text;
  std::string block(file_size, '\0');
  const long files = mib * 4;
  for (long i = 0; i < files; ++i) {
    if (i % 2 == 0) {
      text.clear();
      while (text.size() < file_size) text += words[gen() % 8];
      std::memcpy(block.data(), text.data(), file_size);
    } else {
      // file_size is a multiple of 8, so each 64-bit draw fills exactly 8 bytes and never runs
      // past the block.
      for (size_t k = 0; k < file_size; k += 8) {
        uint64_t v = gen();
        std::memcpy(block.data() + k, &v, 8);
      }
    }
    // File i goes into folder i/64; for example, file 130 lands in d2.
    const fs::path sub = dir / ("d" + std::to_string(i / 64));
    fs::create_directories(sub);
    std::ofstream out(sub / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) return 1;
  }
  return 0;
}

// Sizes run from 512 to 512+8191 bytes, drawn from seed 11. Folder i/100 is created only at its
// first file, which holds because i starts at 0 and rises by one.
int PrepareSmall(const fs::path& dir, long count) {
  std::mt19937_64 gen(11);
  const char* words[] = {"playnook ", "component ", "archive ", "engine ", "store ", "setup ", "install ", "data "};
  std::string text;
  for (long i = 0; i < count; ++i) {
    const size_t size = 512 + gen() % (8 << 10);
    text.clear();
    while (text.size() < size) text += words[gen() % 8];
    // Trims the word overshoot so the file has exactly the drawn size.
    text.resize(size);
    const fs::path sub = dir / ("d" + std::to_string(i / 100));  // folders of 100
    if (i % 100 == 0) fs::create_directories(sub);
    std::ofstream out(sub / ("f" + std::to_string(i) + ".txt"), std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) return 1;
  }
  return 0;
}

int Extract(const fs::path& archive, const fs::path& out) {
  platform::archive::ArchiveError error;
  auto tool = platform::archive::ArchiveTool::Load(PN7Z_LIBRARY, &error);
  if (!tool) {
    std::fprintf(stderr, "load: %d %s\n", error.code, error.message.c_str());
    return 1;
  }
  platform::archive::ExtractStats stats;
  // Default options ({}) are used, and stats is filled for the summary line; an engaged result
  // carries the error.
  if (auto e = tool->Extract(archive, out, {}, &stats)) {
    std::fprintf(stderr, "extract: %d %s\n", e->code, e->message.c_str());
    return 1;
  }
  // Reports which path extraction took and the peak decoder memory, converted from bytes to MiB.
  std::printf("%s path, %u parts, %u workers, %.1f MiB decoder memory\n", stats.parallel ? "parallel" : "libarchive",
              stats.parts, stats.workers, static_cast<double>(stats.peak_decoder_memory) / (1 << 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // std::atol yields 0 for a non-numeric count, so prepare then writes no files and still returns
  // 0.
  if (argc == 4 && std::strcmp(argv[1], "prepare") == 0) return Prepare(argv[2], std::atol(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "prepare-small") == 0) return PrepareSmall(argv[2], std::atol(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "extract") == 0) return Extract(argv[2], argv[3]);
  std::fprintf(stderr, "usage: extract_bench prepare DIR MIB | prepare-small DIR COUNT | extract ARCHIVE OUT\n");
  return 2;
}
