// The installer program against hostile peers: a backend whose answers never end, a component
// server that lies about byte ranges. Each run ends, in bounded time and memory, with its code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shm/shared_memory.h"
#include "src/common/ipc/shm_channel.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/sanitizers.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ReadFile;

constexpr wchar_t kComponents[] = L"C:\\Program Files\\Morvane\\PlaynookData\\Component";
constexpr wchar_t kMainVersion[] = L"C:\\Program Files\\Morvane\\Playnook\\Application\\5.1.2.0\\MAIN_VERSION";

// The resident size of a running process in bytes (0 once it is gone).
std::uint64_t ResidentBytes(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:  1234 kB"
  }
  return 0;
}

TEST(HostilePeerE2E, AComponentListThatNeverEndsEndsTheRunWithItsErrorCode) {
  const json faults = json::array(
      {{{"route", "/v3/pral_client_update"}, {"steps", json::array({{{"kind", "endless_body"}, {"times", -1}}})}}});
  e2e::Harness h(e2e::DataFolder("good"), faults);
  std::uint64_t peak = 0;
  const auto started = std::chrono::steady_clock::now();
  const int code = h.RunInstaller([&](platform::process::Process& p) { peak = std::max(peak, ResidentBytes(p.pid())); },
                                  std::chrono::seconds(240));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string log = h.Log();
  EXPECT_EQ(code, 1) << log;  // the component list was not obtained
  // 15 libcurl tries 2 s apart and one WinHttp try, each ended at the answer's cap.
  EXPECT_LT(took, test_support::Patience(std::chrono::seconds(120)));
  RecordProperty("peak_resident_bytes", std::to_string(peak));
  RecordProperty("run_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GT(peak, 0u);
  if (test_support::kResidentSizeIsMeaningful) {
    EXPECT_LT(peak, 256u << 20) << "peak resident size " << peak;
  }
  const std::vector<std::string> paths = h.BackendPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/v3/pral_client_update"), 16) << log;
  EXPECT_NE(log.find("is longer than its cap of 1048576 bytes"), std::string::npos) << log;
  const auto error = h.WaitForEvent("qv_error", {{"error_code", "1"}});
  std::string events;
  for (const json& e : h.Events()) events += e.value("event", "") + " ";
  for (const json& e : h.KeptEvents()) events += e.value("event", "") + " (kept) ";
  ASSERT_TRUE(error) << "events: " << events << "\n" << log;
  EXPECT_EQ((*error)["params"].value("detail_code_1", ""), "23");
  EXPECT_EQ((*error)["params"].value("detail_code_3", ""), "223");
}

bool HasPartialDownloads(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension();
    if (ext == ".ranger" || ext == ".rgindex") return true;
  }
  return false;
}

TEST(HostilePeerE2E, RangesAnsweredWithTheWholeFileStillInstall) {
  // A 24 MiB emulator archive: the downloader plans several slices, and the server, which says it
  // takes ranges, answers each of them with the whole archive.
  const fs::path& data = e2e::DataFolder("large-emulator", {.emulator_filler_bytes = 24u << 20});
  const fs::path served = data / "components" / "PlaynookEmulator.7z";
  ASSERT_GT(fs::file_size(served), 15u << 20) << "the archive must be large enough for several slices";
  e2e::Harness h(data, json::array(), nullptr, {"--components-ignore-range"});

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

// An install for an SDK product asks a running download-only installer (role 10011) to stop
// (query 50001, 5 s). This one has joined but never answers, and another process of the user
// keeps waking the query's wait every 5 ms: the query still ends by its time-out, the install
// goes on after it, and the run's shutdown finds no query left running.
TEST(HostilePeerE2E, AStopQueryWokenWithoutEndEndsByItsTimeOut) {
  e2e::Harness h(e2e::DataFolder("good"));
  h.StartPeer({"join", "10011", "touch", (h.work() / "downloader.ready").string(), "wait-file",
               (h.work() / "stop").string(), "600000"});
  ASSERT_TRUE(test_support::WaitFor([&] { return fs::exists(h.work() / "downloader.ready"); },
                                    std::chrono::seconds(20)));
  // The query's answer comes on a channel named after the installer's file and a new GUID.
  h.StartPeer({"post-waiters", "__RD_CONN__" + fs::path(INSTALLER_PATH).filename().string() + "-", "5", "120000"});
  const auto begun = std::chrono::steady_clock::now();
  const int code = h.RunInstaller(nullptr, std::chrono::seconds(120), {"--sdk-product=Quillbay"});
  const auto took = std::chrono::steady_clock::now() - begun;
  const std::string log = h.Log();
  ASSERT_EQ(code, 0) << log;
  // The install waited its 5 s for the answer; the query did not hold the run for the poster's
  // 120 s.
  EXPECT_LT(took, std::chrono::seconds(60)) << log;
  EXPECT_EQ(log.find("jobs still run"), std::string::npos) << log;
}

// Another process of the user truncates the installer's receive ring 2,000 times 2 ms apart
// while a sender floods it: whoever grows the ring back, the installer stays on the shared
// ring, takes its place again, and the store's stop sent afterwards arrives and ends the run.
TEST(HostilePeerE2E, ARingTruncatedUnderAFloodLeavesTheStoreStopToArrive) {
  // The component list is held back so that the run is still waiting when the stop comes.
  const json faults = json::array({{{"route", "/v3/pral_client_update"},
                                    {"steps", json::array({{{"kind", "stall"}, {"stall_ms", 20000}, {"times", 1}}})}}});
  e2e::Harness h(e2e::DataFolder("good"), faults);
  const fs::path cue = h.work() / "cue";
  h.SendOnCue(10008, 50002, json{{"code", 2}, {"app_id", "com.morvane.demo"}}, cue);
  const std::string ring = "__IPC_SHM____QU_CONN__64__8__PralInstaller";
  std::atomic<int> truncations{0};
  std::atomic<int> flooded{0};
  std::atomic<bool> back_on_ring{false};
  std::thread flood;
  const int code = h.RunInstaller([&](platform::process::Process&) {
    if (flood.joinable()) return;
    std::optional<bool> global;
    for (bool g : {true, false}) {
      if (platform::shm::IsHeld(ring, g)) global = g;
    }
    if (!global) return;
    flood = std::thread([&, global = *global] {
      const std::string native = platform::shm::NativeName(ring, global);
      std::atomic<bool> done{false};
      ipc::shm_channel channel("PralInstaller", global);
      channel.connect(false);
      std::thread sender([&] {
        const std::string bytes(57, 'x');  // no packet: the installer drops each one
        while (!done.load()) {
          if (channel.send(0, bytes.data(), bytes.size())) {
            ++flooded;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no receiver right now
          }
        }
      });
      for (int i = 0; i < 2000; ++i) {
        const int fd = ::shm_open(native.c_str(), O_RDWR, 0);
        if (fd >= 0 && ::ftruncate(fd, 0) == 0) ++truncations;
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      done = true;
      sender.join();
      // A ring grown back by another holder comes back without receivers: the installer takes
      // its place again when its receive next looks, within one wait slice.
      back_on_ring = test_support::WaitFor([&] {
        return std::atomic_ref<std::uint32_t>(channel.ring()->receivers).load() != 0;
      });
      std::ofstream(cue) << "";
    });
  });
  if (flood.joinable()) flood.join();
  const std::string log = h.Log();
  EXPECT_GT(truncations.load(), 1000);
  EXPECT_GT(flooded.load(), 100);  // a flood, also where a sanitizer slows every send
  EXPECT_TRUE(back_on_ring.load());
  EXPECT_EQ(code, 102) << log;
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos) << log;
}

}  // namespace
