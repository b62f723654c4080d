// FileMd5Hex throughput against md5sum on the same page-cached file.
//   md5_bench prepare FILE MIB       writes MIB MiB of pseudo-random bytes
//   md5_bench measure FILE NS DIGEST  times FileMd5Hex (best of 3), checks it against
//                                     md5sum's DIGEST and compares with md5sum's best time NS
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
  return out ? 0 : 1;
}

int Measure(const std::string& file, double md5sum_ns, const std::string& md5sum_digest) {
  namespace fs = std::filesystem;
  fs::path native = fs::absolute(file);
  setenv("PLAYNOOK_MACHINE", (native.parent_path() / "machine").c_str(), 1);
  setenv("PLAYNOOK_DRIVES", ("C=" + native.parent_path().string()).c_str(), 1);
  platform::machine::ResetMachineForTesting();
  const std::wstring path = L"C:\\" + platform::text::Utf8ToWide(native.filename().string());
  const double bytes = static_cast<double>(fs::file_size(native));

  double best_ns = 1e30;
  std::string digest;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    digest = base::FileMd5Hex(path);
    auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  std::string expected = md5sum_digest;
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (digest != expected) {
    std::fprintf(stderr, "md5 mismatch: FileMd5Hex %s, md5sum %s\n", digest.c_str(), expected.c_str());
    return 1;
  }
  const double ours = bytes / best_ns * 1e3;        // MB/s
  const double anchor = bytes / md5sum_ns * 1e3;    // MB/s
  const double ratio = md5sum_ns / best_ns;
  std::printf("bench md5: %.0f MB/s (goal >= %.0f) %s\n", ours, 0.9 * anchor, ratio >= 0.90 ? "ok" : "short");
  std::printf("bench md5: %.2f x md5sum (goal >= 0.90) %s\n", ratio, ratio >= 0.90 ? "ok" : "short");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "prepare") return Prepare(argv[2], std::atol(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "measure") return Measure(argv[2], std::atof(argv[3]), argv[4]);
  std::fprintf(stderr, "usage: md5_bench prepare FILE MIB | measure FILE NS DIGEST\n");
  return 2;
}
