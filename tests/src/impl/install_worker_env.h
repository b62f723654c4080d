// What the install worker's tests share: the archive sets built from the product stand-ins and
// served with ranges on loopback, the process's log, product and messaging context (the
// environment, registered once by install_worker_test.cpp), the answers of the devbackend, and
// the fixture that gives each test a fresh configuration and install folders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/md5/md5.h"
#include "platform/machine/machine.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/retry_call.h"
#include "src/common/ipc/ipc_context.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "tests/common/webclient/network_test_env.h"
#include "tests/src/impl/recording_front_end.h"
#include "tests/src/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/wait_for.h"
#include "tools/devbackend/components/component_set.h"
#include "tools/devbackend/range_server/range_server.h"

namespace worker_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;
using test_support::ReadFile;
using test_support::WaitFor;

// The version every default component plan and answer carries; Answer uses it unless a test names
// another.
constexpr const char* kVersion = "5.1.2.0";
constexpr const char* kAppId = "com.example.game";

// Lower-case MD5 of a native file.
inline std::string FileMd5(const fs::path& p) {
  // Each character is cast to unsigned char before tolower so bytes above 127 stay defined, and
  // the result matches a lower-case digest whatever case Md5Hex writes.
  std::string md5 = base::Md5Hex(ReadFile(p));
  for (auto& ch : md5) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return md5;
}

// Archive sets built once for the binary, each in a folder of its own served under /<set>/.
// Each set is built on its first use.
struct Archives {
  // Holds one subfolder per set, named after the set and served under the same name.
  test_support::TempDir dir;
  // Filled by the environment's SetUp; a set's plans are only recorded there and built by Set on
  // first use.
  std::map<std::string, std::vector<devbackend::ComponentPlan>> component_plans;
  // Built sets by name; "corrupt" is put here directly, so Set never builds it.
  std::map<std::string, std::vector<devbackend::BuiltComponent>> sets;
  devbackend::RangeServer server;
};
// Created in WorkerEnvironment::SetUp and deleted in its TearDown; Set, Answer and Gets need it to
// be non-null.
inline Archives* g_archives = nullptr;

inline const std::vector<devbackend::BuiltComponent>& Set(const std::string& name) {
  // A built set is returned as is, so each set is built and served once per binary.
  auto it = g_archives->sets.find(name);
  if (it != g_archives->sets.end()) return it->second;
  const fs::path dir = g_archives->dir.path() / name;
  // at() throws for a name with no recorded plans; the reference into the std::map stays valid
  // when later sets are inserted.
  auto& built = g_archives->sets[name] = devbackend::BuildComponents(dir, PRODUCT_PEERS_DIR, g_archives->component_plans.at(name));
  g_archives->server.ServeFolder("/" + name + "/", dir);
  return built;
}

class WorkerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Pauses taken through the shared sleeper cost no time; a test that installs its own sleeper
    // puts this no-op back.
    base::SetSleeperForTesting([](std::chrono::milliseconds) {});
    test_log::ResetLogLimitsBetweenTests();
    // The log is opened for appending, and test_log reads the same file, so Mark and Logged see
    // only lines written after a mark.
    AppLogger::GetInstance().Start("cobblet_install", std::ios_base::app);
    test_log::LogFile() = platform::machine::ToNativePath(AppLogger::GetInstance().LogFilePath());
    MultiInst::GetInstance().Init(L"Playnook");
    ipc::IpcContext::Instance().Init(ipc::kPralInstaller);
    g_archives = new Archives;
    // Only records the plans; building waits for the first Set call, so unused sets cost nothing.
    auto build = [&](const std::string& set, std::vector<devbackend::ComponentPlan> component_plans) {
      g_archives->component_plans[set] = std::move(component_plans);
    };
    auto component_plans = devbackend::DefaultComponentPlans(kVersion);
    component_plans[2].filler_bytes = 64 << 10;  // keep the image small
    build("ok", component_plans);
    // Keeps only the first default plan and lets the lambda change it, giving one-archive sets for
    // the fault cases.
    auto one = [&](auto change) {
      auto s = devbackend::DefaultComponentPlans(kVersion);
      s.resize(1);
      change(s[0]);
      return s;
    };
    build("setupfail", one([](devbackend::ComponentPlan& s) { s.setup_exit_code = 7; }));
    build("nointegrity", one([](devbackend::ComponentPlan& s) { s.product_files = false; }));
    build("big", one([](devbackend::ComponentPlan& s) { s.filler_bytes = 3 << 20; }));
    build("escape", one([](devbackend::ComponentPlan& s) { s.extra_files = {{"../escaped.txt", "out"}}; }));
    // Setup programs that take their time, then succeed or fail.
    build("slowsetup", one([](devbackend::ComponentPlan& s) { s.setup_sleep_ms = 1500; }));
    build("slowsetupfail", one([](devbackend::ComponentPlan& s) {
      s.setup_sleep_ms = 1500;
      s.setup_exit_code = 7;
    }));
    // Bytes that are no archive, with their own (right) digest.
    fs::create_directories(g_archives->dir.path() / "corrupt");
    const fs::path bad = g_archives->dir.path() / "corrupt" / "PlaynookEmulator.7z";
    std::ofstream(bad, std::ios::binary) << std::string(4096, 'x');
    devbackend::BuiltComponent c{"PlaynookEmulator", 1, kVersion, bad, 4096, ""};
    c.md5 = base::Md5Hex(std::string(4096, 'x'));
    g_archives->sets["corrupt"] = {c};
    g_archives->server.ServeFolder("/corrupt/", g_archives->dir.path() / "corrupt");
    // A result of 0 from Start fails the environment before any test runs.
    ASSERT_NE(g_archives->server.Start(), 0);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, with the logger stopped last.
    ipc::IpcContext::Instance().Uninit(false);
    delete g_archives;
    AppLogger::GetInstance().Stop();
  }
};

inline json Answer(const std::string& set, const std::string& version = kVersion) {
  // The experiment id "exp-7" is what a full install stores as ExperimentId.
  return devbackend::ClientUpdateAnswer(Set(set), g_archives->server.Url("/" + set), version, "exp-7");
}

class InstallWorkerTest : public ::testing::Test {
 protected:
  // Loop tests call this again per case, so everything a case changes is put back here.
  void SetUp() override {
    net_test::ResetBackend();
    g_archives->server.ClearLog();
    // Each call takes a new base folder (C:\w1, C:\w2, ...), so files left by an earlier case
    // never meet the next one.
    static int counter = 0;
    base_ = L"C:\\w" + std::to_wstring(++counter);
    InstallerOptions& c = GlobalConfig::GetInstance().MutableOptionsForTesting();
    c.install_action = 0;
    c.sdk_product.clear();
    c.full_install = false;
    c.engine_type = 0;
    c.install_ui = 0;
    c.flags = 0;
    c.show_install_tips = false;
    c.install_config.client_type = -1;
    c.install_config.channel_id = 2000;
    c.install_config.auto_start_market = 1;
    c.install_config.app_id = kAppId;
    InstallSession& session = GlobalConfig::GetInstance().session();
    session.exit_code = 0;
    session.SetMainVersion("1.0.0.0");
    session.SetInstallDirectory(base_ + L"\\Playnook");
    session.SetDataDirectory(base_ + L"\\PlaynookData");
    session.SetComponentDirectory(base_ + L"\\PlaynookData\\Component");
    MultiInst& mi = MultiInst::GetInstance();
    // The product key is removed from both hives, then only ChannelId is written back, so a run
    // starts with no install values.
    for (auto root : {base::kHkeyLocalMachine, base::kHkeyCurrentUser}) {
      base::RegDeleteKeyTree(root, mi.GetRegistryKey(kComponentMain));
    }
    base::RegDeleteKeyTree(base::kHkeyLocalMachine, kUninstallKey);
    base::RegDeleteKeyTree(base::kHkeyClassesRoot, L"Playnook");
    // A value the failed download stage must take with the product key.
    base::RegWriteQword(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentMain), L"ChannelId", 2000);
    // Retry pauses only count; tests compare sleeps_ with 15 per round of the segmented
    // downloader.
    sleeps_ = 0;
    Install::SetRetrySleepForTesting([this](std::chrono::milliseconds) { ++sleeps_; });
  }
  // Clears the hook, whose lambda holds this fixture, before the fixture is destroyed.
  void TearDown() override { Install::SetRetrySleepForTesting(nullptr); }

  void SetAnswer(const json& answer) { net_test::WriteData("client_update.json", answer); }

  // A new worker each call, so a second Run in one test starts from fresh worker state while
  // front_ keeps recording.
  int32_t Run(int action) {
    GlobalConfig::GetInstance().MutableOptionsForTesting().install_action = action;
    worker_ = std::make_unique<Install>(front_);
    return worker_->Main();
  }

  fs::path Native(const std::wstring& w) const { return platform::machine::ToNativePath(w); }
  // Follows the session, so a test that moves the component folder to D: sees it; ExtractDir is
  // always built from base_.
  fs::path ComponentDir() const { return Native(GlobalConfig::GetInstance().session().GetComponentDirectory()); }
  fs::path ExtractDir(const std::string& name) const {
    return Native(base_ + L"\\PlaynookData\\Component\\" + Utf8ToWide(name));
  }
  // Missing key or value reads as 0, so true means the ChannelId written by SetUp survived the
  // run.
  bool ProductKeyExists() const {
    return base::RegReadQword(base::kHkeyLocalMachine, MultiInst::GetInstance().GetRegistryKey(kComponentMain),
                              L"ChannelId", 0) == 2000;
  }
  std::set<std::string> Archives() const {
    std::set<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing component folder give an empty set instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(ComponentDir(), ec)) {
      if (e.path().extension() == ".7z") names.insert(e.path().stem().string());
    }
    return names;
  }
  size_t Gets(const std::string& path_part) const {
    size_t n = 0;
    // Only GETs whose path contains path_part count; each match adds 1 through the bool.
    for (const auto& r : g_archives->server.Log()) n += r.method == "GET" && r.path.find(path_part) != std::string::npos;
    return n;
  }

  static constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Playnook";
  std::wstring base_;
  std::shared_ptr<RecordingFrontEnd> front_ = std::make_shared<RecordingFrontEnd>();
  std::unique_ptr<Install> worker_;
  std::atomic<int> sleeps_{0};
};

// The status words in the order they were sent (the peer records them as its handler threads
// get to them), repeats folded.
inline std::vector<std::string> StatusWords(const fs::path& file) {
  std::vector<json> packets;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions drops lines that are not JSON, such as a partly written last
    // line.
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) packets.push_back(std::move(j));
  }
  // A stable sort keeps file order for equal send times and for packets without send_time_us,
  // which count as 0.
  std::stable_sort(packets.begin(), packets.end(), [](const json& a, const json& b) {
    return a.value("send_time_us", uint64_t{0}) < b.value("send_time_us", uint64_t{0});
  });
  std::vector<std::string> words;
  for (const json& j : packets) {
    const json& data = j.contains("data") ? j["data"] : j;
    std::string w = data.value("status", "");
    // Only adjacent repeats fold: active, active, complete, active gives active, complete, active.
    if (words.empty() || words.back() != w) words.push_back(w);
  }
  return words;
}

}  // namespace worker_test
