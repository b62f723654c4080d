// The peers of the window tests: the devbackend program with an app-detail table (and the
// files it serves), and the fake store (role 40001, running as "Playnook.exe") recording the
// pseudo-protocol packets that reach it; and the store watcher's pauses, kept short.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "platform/text/text.h"
#include "src/wrapper/install_window.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_api_base.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace window_test {

inline constexpr char kAppDetailRoute[] = "/v3/pral_get_app_detail";

// The devbackend with an app-detail table and a folder of files it serves. `faults`: a devbackend
// fault list; `files_rate`: the served files' bytes per second (0: unlimited).
class DetailBackend {
 public:
  explicit DetailBackend(const nlohmann::json& faults = nlohmann::json::array(), std::int64_t files_rate = 0) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(files());
    std::vector<std::wstring> args = {L"--data", (dir_.path() / "data").wstring(), L"--components", files().wstring(),
                                      L"--ports-file", (dir_.path() / "ports.json").wstring()};
    if (!faults.empty()) {
      test_support::WriteFile(dir_.path() / "faults.json", faults.dump());
      args.insert(args.end(), {L"--faults", (dir_.path() / "faults.json").wstring()});
    }
    if (files_rate > 0) args.insert(args.end(), {L"--components-rate", std::to_wstring(files_rate)});
    auto r = test_support::StartChild(platform::text::Utf8ToWide(DEVBACKEND_PATH), args);
    if (r.process) process_.emplace(std::move(*r.process));
    EXPECT_TRUE(test_support::WaitFor([&] { return fs::exists(dir_.path() / "ports.json"); },
                                      test_support::Patience(std::chrono::seconds(20))));
    ports_ = nlohmann::json::parse(test_support::ReadFile(dir_.path() / "ports.json"));
    api_base_.emplace("http://127.0.0.1:" + std::to_string(ports_.at("http_port").get<int>()));
  }
  // The detail route held `ms` on every request: "stall" then drops it, "delay" then answers it.
  static nlohmann::json DetailFault(const char* kind, std::int64_t ms) {
    return nlohmann::json::array(
        {{{"route", kAppDetailRoute},
          {"steps", nlohmann::json::array({{{"kind", kind}, {"stall_ms", ms}, {"times", -1}}})}}});
  }
  ~DetailBackend() {
    if (process_) {
      process_->Terminate(0);
      process_->Wait(test_support::Patience(std::chrono::seconds(5)));
    }
  }
  DetailBackend(const DetailBackend&) = delete;
  DetailBackend& operator=(const DetailBackend&) = delete;

  std::filesystem::path files() const { return dir_.path() / "files"; }
  std::string FileUrl(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(ports_.at("components_port").get<int>()) + "/components/" + name;
  }
  // Adds the package to the table (or replaces its row).
  void SetDetail(const std::string& pkg, const std::string& name, const std::string& icon_url, int game_type = 2) {
    table_[pkg] = {{"pkg_name", pkg},
                   {"app_name", name},
                   {"icon", icon_url},
                   {"downloader_icon", icon_url},
                   {"game_type", game_type}};
    test_support::WriteFile(dir_.path() / "data" / "app_detail.json", table_.dump());
  }

 private:
  test_support::TempDir dir_;
  nlohmann::json table_ = nlohmann::json::object();
  std::optional<platform::process::Process> process_;
  nlohmann::json ports_;
  std::optional<test_support::ScopedApiBase> api_base_;
};

// The fake store: records the pseudo-protocol packets (10003) until the test ends it.
class Store {
 public:
  Store() {
    namespace fs = std::filesystem;
    auto started = test_support::StartChild(
        platform::text::Utf8ToWide(FAKE_STORE_PATH),
        {L"join", L"40001", L"record", (dir_.path() / "store.jsonl").wstring(), L"10003", L"touch",
         (dir_.path() / "ready").wstring(), L"wait-file", (dir_.path() / "end").wstring(),
         test_support::PatienceMsW(std::chrono::seconds(60))});
    if (started.process) process_ = std::move(started.process);
    EXPECT_TRUE(process_);
    EXPECT_TRUE(test_support::WaitFor([&] { return fs::exists(dir_.path() / "ready"); },
                                      test_support::Patience(std::chrono::seconds(20))));
  }
  ~Store() { End(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  void End() {
    if (!process_) return;
    test_support::WriteFile(dir_.path() / "end", "");
    process_->Wait(test_support::Patience(std::chrono::seconds(10)));
    process_.reset();
  }
  // The URLs that reached the store, in order.
  std::vector<std::string> Urls() const {
    std::vector<std::string> urls;
    std::istringstream lines(test_support::ReadFile(dir_.path() / "store.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const nlohmann::json packet = nlohmann::json::parse(line);
      nlohmann::json data = packet.at("data");
      if (data.is_string()) data = nlohmann::json::parse(data.get<std::string>());
      urls.push_back(data.at("content").get<std::string>());
    }
    return urls;
  }
  bool WaitForUrls(std::size_t n) const {
    return test_support::WaitFor([&] { return Urls().size() >= n; }, test_support::Patience(std::chrono::seconds(10)));
  }

 private:
  test_support::TempDir dir_;
  std::optional<platform::process::Process> process_;
};

// The watcher's pauses, recorded and kept short. The hook holds the record it fills: a watch job
// that took the hook before it was reset may still pause after this goes.
struct WatchPauses {
  struct Record {
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
  WatchPauses() {
    InstallWindow::SetStoreWatchSleepForTesting([record = record](std::chrono::nanoseconds pause) {
      {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->pauses.push_back(pause);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  ~WatchPauses() { InstallWindow::SetStoreWatchSleepForTesting(nullptr); }
  WatchPauses(const WatchPauses&) = delete;
  WatchPauses& operator=(const WatchPauses&) = delete;
  std::vector<std::chrono::nanoseconds> Taken() {
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->pauses;
  }
};

}  // namespace window_test
