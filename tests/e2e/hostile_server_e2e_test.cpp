// The installer program against a component server that lies about byte ranges: the install
// still ends, in bounded time, with the archive whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

constexpr wchar_t kComponents[] = L"C:\\Program Files\\Morvane\\PlaynookData\\Component";
constexpr wchar_t kMainVersion[] = L"C:\\Program Files\\Morvane\\Playnook\\Application\\5.1.2.0\\MAIN_VERSION";

bool HasPartialDownloads(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension();
    if (ext == ".ranger" || ext == ".rgindex") return true;
  }
  return false;
}

TEST(HostileServerE2E, RangesAnsweredWithTheWholeFileStillInstall) {
  // A 24 MiB emulator archive: the downloader plans several slices, and the server, which says it
  // takes ranges, answers each of them with the whole archive.
  const fs::path& data = e2e::DataFolder("large-emulator", {.emulator_filler_bytes = 24u << 20});
  const fs::path served = data / "components" / "PlaynookEmulator.7z";
  ASSERT_GT(fs::file_size(served), 15u << 20) << "the archive must be large enough for several slices";
  e2e::Harness h(data, nlohmann::json::array(), nullptr, {"--components-ignore-range"});

  const auto begun = std::chrono::steady_clock::now();
  const int code = h.RunInstaller(nullptr, std::chrono::seconds(100));
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_EQ(code, 0) << h.Log();
  RecordProperty("install_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // A whole-file transfer over loopback takes a moment; a download that does not end is killed
  // at the run's limit above.
  EXPECT_LT(took, std::chrono::seconds(60));

  EXPECT_NE(ReadFile(h.Native(kMainVersion)).find("5.1.2.0"), std::string::npos);
  EXPECT_TRUE(ReadFile(h.Native(std::wstring(kComponents) + L"\\PlaynookEmulator.7z")) == ReadFile(served));
  EXPECT_FALSE(HasPartialDownloads(h.machine()));
}

}  // namespace
