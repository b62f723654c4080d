// Store-state queries and the registry values Init writes, on a real machine root and hives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/global_config.h"
#include "tests/src/log_capture.h"
#include "tests/support/scoped_machine.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

// Each test gets a fresh machine root from machine_, a reset registry layer and a MultiInst
// re-initialised for the product name. Registry keys and component paths therefore resolve alike
// in every test and start empty.
class StoreStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The singleton is reset before Init because every test shares it. This reset passes an
    // executable path; the one in TearDown passes none.
    MultiInst::GetInstance().ResetForTesting(L"C:\\Downloads\\PlaynookSetup.exe");
    reg::ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
  }
  void TearDown() override {
    MultiInst::GetInstance().ResetForTesting();
    reg::ResetForTesting();
  }

  // Read-only access to the shared MultiInst, used to resolve the registry keys and component
  // folders that the store-state checks look at.
  const MultiInst& mi() { return MultiInst::GetInstance(); }

  // Creates a one-byte file at a machine-root path, making its parent folders first. The checks in
  // these tests vary whether such files exist, not what they hold.
  void Touch(const std::wstring& path) {
    const fs::path native = platform::machine::ToNativePath(path);
    fs::create_directories(native.parent_path());
    std::ofstream(native) << "x";
  }

  // An installed product: main version, engine version and the engine's files.
  void Install(const std::wstring& main_version, bool engine_files) {
    // The main Version is the value the cases vary. The engine's Version stays fixed at 5.1.2.0.
    ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, mi().GetRegistryKey(kComponentMain), L"Version",
                                     main_version));
    ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, mi().GetRegistryKey(kComponentEmulator), L"Version",
                                     L"5.1.2.0"));
    if (engine_files) {
      // The engine files go into the engine's version folder (second argument true). TruthTable
      // expects that without them the store is not installed, even with a main Version value.
      const std::wstring dir = mi().GetComponentVersionPath(kComponentEmulator, true);
      Touch(dir + L"\\Playnook.exe");
      Touch(dir + L"\\PlaynookEmulator.exe");
    }
  }

  // The config is built as if started as Setup.exe followed by args; args is taken by value so the
  // program name can be put in front. The hook answers every install-source request with `source`,
  // so each test picks the source text.
  std::unique_ptr<GlobalConfig> MakeConfig(const std::string& source, std::vector<std::wstring> args = {}) {
    args.insert(args.begin(), L"Setup.exe");
    auto config = std::make_unique<GlobalConfig>(args);
    GlobalConfigHooks hooks;
    hooks.request_install_source = [source](const std::string&) { return source; };
    config->SetHooksForTesting(hooks);
    return config;
  }

  // Built before SetUp and destroyed after TearDown, so the machine root outlives both resets.
  test_support::ScopedMachine machine_;
};

// With an empty root and an empty-object source, all three queries are false.
TEST_F(StoreStateTest, NothingInstalled) {
  auto config = MakeConfig("{}");
  EXPECT_FALSE(config->IsStoreInstalled());
  EXPECT_FALSE(config->IsStoreFullyInstalled());
  EXPECT_FALSE(config->IsStoreInstalledNotFully());
}

// One row of the truth table. It plants a main Version value, engine files, store_ui_dll and an
// HKCU BrandCode, then gives the two expected answers. The third query is expected to equal
// installed && !fully.
struct StateCase {
  const char* name;
  const wchar_t* main_version;  // nullptr: no Version value
  bool engine_files;
  bool store_ui_dll;
  std::uint64_t brand_code;
  bool installed;
  bool fully;
};

TEST_F(StoreStateTest, TruthTable) {
  const StateCase cases[] = {
      {"no version, files present", nullptr, true, true, 0, false, false},
      {"version 1.0.0.0", L"1.0.0.0", true, true, 0, false, false},
      {"engine files missing", L"3.0.50.0", false, false, 0, false, false},
      {"old version", L"3.0.50.0", true, false, 0, true, true},
      {"old version, brand 10", L"3.0.50.0", true, false, 10, true, false},
      {"at 3.0.87.0", L"3.0.87.0", true, false, 0, true, false},
      {"newer version", L"3.1.0.0", true, false, 0, true, false},
      {"store_ui_dll wins", L"3.1.0.0", true, true, 10, true, true},
      {"short old version", L"3.0", true, false, 0, true, true},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows must not see each other's files or values. TearDown and SetUp reset MultiInst and the
    // registry layer, and the local ScopedMachine gives this iteration its own machine root.
    TearDown();
    test_support::ScopedMachine machine;
    SetUp();
    if (c.main_version) Install(c.main_version, c.engine_files);
    // store_ui_dll is placed in the engine's version folder whatever engine_files says, so it can
    // be tested with or without the engine files.
    if (c.store_ui_dll) Touch(mi().GetComponentVersionPath(kComponentEmulator, true) + L"\\store_ui_dll.dll");
    if (c.brand_code) {
      ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, mi().GetRegistryKey(kComponentEmulator), L"BrandCode",
                                      c.brand_code));
    }
    auto config = MakeConfig("{}");
    EXPECT_EQ(config->IsStoreInstalled(), c.installed);
    EXPECT_EQ(config->IsStoreFullyInstalled(), c.fully);
    EXPECT_EQ(config->IsStoreInstalledNotFully(), c.installed && !c.fully);
  }
}

// The answers are fixed at their first computation.
TEST_F(StoreStateTest, ComputedOnce) {
  // The first query computes false. Installing afterwards leaves this config's answer false, while
  // a new config computes again and sees the install.
  auto config = MakeConfig("{}");
  EXPECT_FALSE(config->IsStoreInstalled());
  Install(L"3.0.50.0", true);
  EXPECT_FALSE(config->IsStoreInstalled());
  EXPECT_TRUE(MakeConfig("{}")->IsStoreInstalled());
}

// With nothing installed, Init writes ChannelId and InstallSource under the main key, and logs the
// install version and the channel.
TEST_F(StoreStateTest, InitWritesChannelAndSourceWhenNotInstalled) {
  const std::string source =
      R"({"channel_id":2102000004,"client_pseudo_protocol":"playnook://app/installAndNoticeDownloader?rid=r-9&a=1"})";
  // The forced channel goes beyond 32 bits. The options and the log keep 4294967301, but the
  // registry ChannelId reads 5, the low 32 bits (4294967301 - 4294967296).
  auto config = MakeConfig(source, {L"--force-channel", L"4294967301"});  // 2^32 + 5
  const std::size_t mark = test_log::Mark();
  EXPECT_TRUE(config->Init());
  EXPECT_TRUE(test_log::Logged(mark, "[GlobalConfig::Init]: install version: 1.0.0.0\n"));
  EXPECT_TRUE(test_log::Logged(mark, "[GlobalConfig::Init]: set channel id: 4294967301\n"));
  const std::wstring key = mi().GetRegistryKey(kComponentMain);
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, key, L"ChannelId", 0), 5u);
  const std::wstring stored = base::RegReadString(base::kHkeyLocalMachine, key, L"InstallSource", L"");
  // The stored source keeps channel_id but has client_pseudo_protocol emptied. The rid query
  // parameter (r-9) from that protocol still reaches the options.
  EXPECT_EQ(stored, LR"({"channel_id":2102000004,"client_pseudo_protocol":""})");
  EXPECT_EQ(config->options().rid, "r-9");
  EXPECT_EQ(config->options().install_config.channel_id, 4294967301u);
}

// A SupplyId DWORD under this key in the 32-bit registry view wins over the source's channel_id
// 12, so ChannelId reads 777. rid stays empty because the source has no pseudo protocol.
TEST_F(StoreStateTest, InitPrefersTheSupplyId) {
  reg::Key key;
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, L"SOFTWARE\\Morvane\\Torvanix",
                           reg::kKeyAllAccess | reg::kKeyWow64_32Key, &key),
            reg::Status::kSuccess);
  ASSERT_EQ(key.SetDword(L"SupplyId", 777), reg::Status::kSuccess);
  auto config = MakeConfig(R"({"channel_id":12})");
  EXPECT_TRUE(config->Init());
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, mi().GetRegistryKey(kComponentMain), L"ChannelId", 0), 777u);
  EXPECT_EQ(config->options().rid, "");
}

TEST_F(StoreStateTest, InitOfAnInstalledStoreWritesNothingAndTakesItsMainVersion) {
  Install(L"3.0.50.0", true);
  struct Case {
    const char* source;
    const char* main_version;
  } cases[] = {
      {R"({"channel_id":12})", "3.0.50.0"},
      {R"({"channel_id":12,"cobblet_main_version":"1.0.0.0"})", "3.0.50.0"},
      {R"({"channel_id":12,"cobblet_main_version":"4.0.0.0"})", "4.0.0.0"},
      {R"({"channel_id":12,"cobblet_main_version":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto config = MakeConfig(c.source);
    EXPECT_TRUE(config->Init());
    EXPECT_EQ(config->options().install_config.cobblet_main_version, c.main_version);
    // The session registers this version until a component list brings its own.
    EXPECT_EQ(config->session().GetMainVersion(), c.main_version);
  }
  // The default "none" tells an absent InstallSource apart from an empty one.
  const std::wstring key = mi().GetRegistryKey(kComponentMain);
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, key, L"ChannelId", 0), 0u);
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, key, L"InstallSource", L"none"), L"none");
}

// Start-up never fails: a configuration of nothing but bad input still initialises.
TEST_F(StoreStateTest, InitWithOnlyBadInputKeepsDefaults) {
  // Every input is bad: the source is not JSON, --from-source gets "[", --mode gets "x", a flag is
  // unknown and --force-channel has no value.
  auto config = MakeConfig("{{not json", {L"--from-source", L"[", L"--mode", L"x", L"--bogus", L"--force-channel"});
  EXPECT_TRUE(config->Init());
  // Init still succeeds with the defaults: channel 2000, mode 0.
  EXPECT_EQ(config->options().install_config.channel_id, 2000u);
  EXPECT_EQ(config->options().install_config.install_mode, 0);
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, mi().GetRegistryKey(kComponentMain), L"ChannelId", 0), 2000u);
  // The InstallSource written is the text null, not the unparsable input.
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, mi().GetRegistryKey(kComponentMain), L"InstallSource", L""),
            L"null");
}

}  // namespace
