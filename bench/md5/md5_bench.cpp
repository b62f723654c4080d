// FileMd5Hex throughput against md5sum on the same page-cached file.
//   md5_bench prepare FILE MIB       writes MIB MiB of pseudo-random bytes
//   md5_bench once FILE              times one FileMd5Hex of FILE: prints "NS DIGEST"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/text/text.h"
#include "libs/md5/md5.h"

namespace {

// Fills one 1 MiB block from a fixed-seed generator, eight bytes per draw, so every run of prepare
// writes the same bytes, then writes that block MIB times.
int Prepare(const std::string& file, long mib) {
  std::vector<char> block(1 << 20);
  std::mt19937_64 gen(42);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = gen();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (long i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // The stream's state after the last write decides the exit code; a MIB of zero or less writes an
  // empty file and returns 0.
  return out ? 0 : 1;
}

int Once(const std::string& file) {
  namespace fs = std::filesystem;
  fs::path native = fs::absolute(file);
  setenv("PLAYNOOK_MACHINE", (native.parent_path() / "machine").c_str(), 1);
  setenv("PLAYNOOK_DRIVES", ("C=" + native.parent_path().string()).c_str(), 1);
  platform::machine::ResetMachineForTesting();
  const std::wstring path = L"C:\\" + platform::text::Utf8ToWide(native.filename().string());
  // Only the FileMd5Hex call falls between the two clock reads; the environment setup and path
  // conversion are not timed.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string digest = base::FileMd5Hex(path);
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%lld %s\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()),
              digest.c_str());
  // An empty digest counts as failure, and the process exits with 1.
  return digest.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // std::atol gives 0 for a MIB that is not a number, which prepares an empty file.
  if (argc == 4 && std::string(argv[1]) == "prepare") return Prepare(argv[2], std::atol(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "once") return Once(argv[2]);
  std::fprintf(stderr, "usage: md5_bench prepare FILE MIB | once FILE\n");
  return 2;
}
