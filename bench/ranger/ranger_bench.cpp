// The downloader under the benchmark runner (bench/ranger/run).
//   ranger_bench freeport                   prints a free loopback port
//   ranger_bench fixed URL TARGET N         N transfers, fixed-count slices (N slices)
//   ranger_bench auto URL TARGET            the installer's options (thread number from the cores)
//   ranger_bench stopresume URL TARGET      installer's options; stop at 50 %, then start again
// Downloads print "result <code> seconds <wall>" on success and exit 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/common/ranger/ranger.h"

namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  ::close(fd);
  return 0;
}

void InstallerOptions(ranger::Ranger& downloader) {
  unsigned cores = std::thread::hardware_concurrency();
  downloader.setThreadNum(cores < 1 ? 1 : static_cast<int32_t>(cores));
}

int Report(ranger::Result result, std::chrono::steady_clock::time_point begin) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("result %d seconds %.3f\n", static_cast<int>(result), seconds);
  return result == ranger::SUCCESSED ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "freeport") return FreePort();
  if (argc < 4) {
    std::fprintf(stderr, "usage: ranger_bench freeport | fixed URL TARGET N | auto URL TARGET | stopresume URL TARGET\n");
    return 2;
  }
  const std::string url = argv[2], target = argv[3];
  ranger::Ranger downloader;
  auto begin = std::chrono::steady_clock::now();
  if (mode == "fixed" && argc > 4) {
    int n = std::atoi(argv[4]);
    downloader.setThreadNum(n);
    downloader.setSlicePolicy(2, n);
    return Report(downloader.start(url, target).get(), begin);
  }
  if (mode == "auto") {
    InstallerOptions(downloader);
    return Report(downloader.start(url, target).get(), begin);
  }
  if (mode == "stopresume") {
    InstallerOptions(downloader);
    std::atomic<bool> half{false};
    auto first = downloader.start(url, target, nullptr, [&](int64_t total, int64_t done) {
      if (total > 0 && done * 2 >= total) half = true;
    });
    while (!half.load() && first.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    downloader.stop();
    ranger::Result stopped = first.get();
    if (stopped != ranger::CANCELED) {
      std::fprintf(stderr, "stop gave %d\n", static_cast<int>(stopped));
      return 1;
    }
    return Report(downloader.start(url, target).get(), begin);
  }
  return 2;
}
