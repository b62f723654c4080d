// Shared pieces of the downloader tests: deterministic data, a loopback range server and a
// temporary folder per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "src/common/ranger/ranger.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/tmpfs_mount.h"
#include "tools/devbackend/range_server/range_server.h"

namespace ranger_test {

inline std::string MakeData(size_t size, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(rng());
  return data;
}

// A link named `name` to `target` in a folder that cannot change (a read-only tmpfs mounted on
// `folder` for the object's life): a link that a check finds but cannot remove. path() is empty
// where mounting is not possible here.
class FixedLink {
 public:
  FixedLink(const std::filesystem::path& folder, const std::string& name, const std::filesystem::path& target)
      : mount_(folder, 64) {
    std::error_code ec;
    if (!mount_.mounted()) return;
    std::filesystem::create_symlink(target, folder / name, ec);
    if (!ec && mount_.MakeReadOnly()) path_ = folder / name;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  test_support::TmpfsMount mount_;
  std::filesystem::path path_;
};

inline bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Byte count of all GET bodies in the log for `path`.
inline int64_t FetchedBytes(const std::vector<devbackend::RequestRecord>& log, const std::string& path) {
  int64_t total = 0;
  for (const auto& r : log) {
    if (r.method == "GET" && r.path == path) total += r.body_bytes;
  }
  return total;
}

// Runs `fn` and fails when it has not returned within `limit`. A call that hangs cannot be taken
// back, so the test program ends here, with the failure printed.
inline void ExpectEndsWithin(std::chrono::milliseconds limit, const std::string& what, const std::function<void()>& fn) {
  std::promise<void> ended;
  std::future<void> future = ended.get_future();
  std::thread runner([&] {
    fn();
    ended.set_value();
  });
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not end within " << limit.count() << " ms";
    std::fprintf(stderr, "%s did not end within %lld ms: the test program ends here\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}

// The callbacks the installer sets: the progress callback reads the downloader's state, the speed
// callback watches for stalls; both count their calls.
struct InstallerCallbacks {
  explicit InstallerCallbacks(ranger::Ranger& downloader)
      : progress([this, &downloader](int64_t, int64_t) {
          (void)downloader.currentState();
          ++progress_calls;
        }),
        speed([this, &downloader](int64_t) {
          (void)downloader.currentHasSliceSet();
          ++speed_calls;
        }) {}

  std::atomic<int> progress_calls{0};
  std::atomic<int> speed_calls{0};
  ranger::ProgressFunctor progress;
  ranger::SpeedFunctor speed;
};

class RangerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Loopback requests must not go through a proxy of the environment.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    ASSERT_NE(server_.Start(), 0);
  }

  std::string Target(const std::string& name = "file.bin") const { return (dir_.path() / name).string(); }

  // Runs one download to its end; fails the test when it does not end within `limit`.
  ranger::Result Run(ranger::Ranger& downloader, const std::string& url, const std::string& target,
                     std::chrono::seconds limit = std::chrono::seconds(60),
                     const InstallerCallbacks* callbacks = nullptr) {
    auto future = callbacks ? downloader.start(url, target, nullptr, callbacks->progress, callbacks->speed)
                            : downloader.start(url, target);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "download did not end";
      downloader.stop();
    }
    return future.get();
  }

  test_support::TempDir dir_;
  devbackend::RangeServer server_;
};

}  // namespace ranger_test
