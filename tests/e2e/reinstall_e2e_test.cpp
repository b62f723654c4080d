// The installer program on a machine where the product is installed but not fully: a full
// install from the devbackend, then the store's module moved to its backup as the reduced form
// leaves it, then a second run that switches the product to normal mode with the fake store
// listening.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/registry/registry.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ReadFile;

constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Playnook";

const fs::path& Data() { return e2e::DataFolder("good"); }

TEST(ReinstallE2E, InstalledButNotFullySwitchesToNormalModeAndShowsTheStore) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    json show;
  } cases[] = {
      {"pull-up type 1 (the install source's)", {}, {{"show_tray", true}, {"show_main_window", true}}},
      {"pull-up type 3", {"--from-source", R"({"pullup_type":3})"}, {{"show_tray", false}, {"show_main_window", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Harness h(Data());
    e2e::InstallReduced(h, true);
    ASSERT_EQ(h.RunInstaller(nullptr, std::chrono::seconds(120), c.args), 0) << h.Log();
    const std::string log = h.Log();
    EXPECT_NE(log.find("installed but not fully, switch to normal mode"), std::string::npos) << log;

    // Fully installed again: the module is the backup's copy, the uninstall entry is back, and
    // nothing was fetched.
    EXPECT_EQ(ReadFile(h.Native(e2e::kStoreUiModule)), ReadFile(e2e::StoreUiBackup(h)));
    EXPECT_EQ(ReadFile(h.Native(e2e::kStoreUiModule)), "store ui module");
    std::wstring version;
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::OpenKey(platform::registry::Root::kLocalMachine, kUninstallKey,
                                          platform::registry::kKeyRead, &key),
              platform::registry::Status::kSuccess);
    ASSERT_EQ(key.ReadString(L"DisplayVersion", &version), platform::registry::Status::kSuccess);
    EXPECT_EQ(version, L"5.1.2.0");
    for (const auto& path : h.BackendPaths()) EXPECT_EQ(path.find("/v3/pral_client_update"), std::string::npos);

    // The store was asked to show itself as the pull-up type says.
    const auto shows = e2e::ShowRequests(h);
    ASSERT_EQ(shows.size(), 1u) << log;
    EXPECT_EQ(shows[0]["from"], 10008);
    EXPECT_EQ(shows[0]["data"], c.show);
    EXPECT_TRUE(h.WaitForEvent("installer_install_complete", {{"error_code", "0"}, {"duration_time", "0"}}));

    // A third run finds the product fully installed.
    ASSERT_EQ(h.RunInstaller(nullptr, std::chrono::seconds(120), c.args), 0);
    EXPECT_NE(h.Log().find("already install fully kivo"), std::string::npos);
  }
}

TEST(ReinstallE2E, MissingBackupFailsWithoutAnEmptyModule) {
  e2e::Harness h(Data());
  e2e::InstallReduced(h, false);
  EXPECT_EQ(h.RunInstaller(), 107) << h.Log();
  const std::string log = h.Log();
  EXPECT_NE(log.find("the backup is missing"), std::string::npos) << log;
  EXPECT_NE(log.find("switch to normal mode fail"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.Native(e2e::kStoreUiModule)));
  EXPECT_TRUE(e2e::ShowRequests(h).empty());
  EXPECT_TRUE(h.WaitForEvent("installer_install_complete", {{"error_code", "107"}}));
  EXPECT_TRUE(h.WaitForEvent("qv_error", {{"error_code", "107"}}));
  platform::registry::Key key;
  EXPECT_NE(platform::registry::OpenKey(platform::registry::Root::kLocalMachine, kUninstallKey,
                                        platform::registry::kKeyRead, &key),
            platform::registry::Status::kSuccess);
}

}  // namespace
