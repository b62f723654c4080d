/*
 * Tests GlobalConfig's command-line parsing and queries on configurations built by Configure.
 * Configure installs a hook that returns fixed install-source text, loads it with
 * InitInstallConfig, and only then runs ParseCmd, so valid options override the source's values.
 * The tables show that unreadable, out-of-range and unknown options leave the source's values in
 * place. They also show how the flag word is built from ctrl_code and three options, and how the
 * app-install and SDK-source queries decide. Two more tests write and read session fields from two
 * threads and re-run the test binary as a child, so the singleton parses a real process command
 * line.
 */
#include "src/global_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "tests/src/log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/patience.h"

namespace {

// A configuration initialised from `source` (the install-source text) and the options `args`.
std::unique_ptr<GlobalConfig> Configure(const std::string& source, std::vector<std::wstring> args) {
  // Puts a program name first, where argv[0] would be, so every element of args is read as an
  // option.
  args.insert(args.begin(), L"Setup.exe");
  auto config = std::make_unique<GlobalConfig>(args);
  GlobalConfigHooks hooks;
  // The hook ignores the requested argument and returns a copy of source, so the lambda stays
  // valid after Configure returns.
  hooks.request_install_source = [source](const std::string&) { return source; };
  // The hooks must be in place before InitInstallConfig, which asks them for the install source.
  config->SetHooksForTesting(hooks);
  config->InitInstallConfig();
  // Parsed after the source is loaded, so a valid option replaces the source's value and an
  // invalid one leaves it.
  config->ParseCmd();
  return config;
}

struct CmdCase {
  const char* name;
  std::vector<std::wstring> args;
  std::function<void(const InstallerOptions&)> check;
};

// The baseline: channel 2102000004, mode 1, pull-up type 3, client type 4 and ctrl_code 0, which
// the cases below keep wherever an option is absent or unreadable.
const char* kSource = R"({"channel_id":2102000004,"install_mode":1,"pullup_type":3,"client_type":4,)"
                      R"("auto_start_market":0,"create_desktop_link":1,"create_start_menu_link":1,)"
                      R"("app_id":"com.src","client_pseudo_protocol":"","ctrl_code":0})";

TEST(ParseCmd, TableOfCommandLines) {
  const CmdCase cases[] = {
      {"absent: the install source alone decides", {},
       [](const InstallerOptions& c) {
         const InstallConfig& r = c.install_config;
         EXPECT_EQ(r.channel_id, 2102000004u);
         EXPECT_EQ(r.install_mode, 1);
         EXPECT_EQ(r.pullup_type, 3);
         EXPECT_EQ(r.client_type, 4);
         EXPECT_EQ(r.auto_start_market, 0u);
         EXPECT_EQ(r.app_id, "com.src");
         // auto_authorize, from, the boolean switches and the window fields do not appear in the
         // source, so they start at 0, false or empty.
         EXPECT_EQ(r.auto_authorize, 0);
         EXPECT_EQ(c.from, 0);
         EXPECT_FALSE(c.full_install);
         EXPECT_FALSE(c.disable_self_update);
         EXPECT_FALSE(c.show_install_tips);
         EXPECT_FALSE(c.use_outer_resource);
         EXPECT_EQ(c.parent_installer_window, 0u);
         EXPECT_FALSE(c.window_top);
         EXPECT_FALSE(c.window_left);
         EXPECT_TRUE(c.install_directory_option.empty());
         EXPECT_TRUE(c.sdk_product.empty());
         EXPECT_EQ(c.install_action, 0);
         // Without an option, report_disk_strategy defaults to -1 and the flag word takes
         // ctrl_code 0.
         EXPECT_EQ(c.report_disk_strategy, -1);
         EXPECT_EQ(c.flags, 0u);
       }},
      {"every option valid",
       {L"--force-channel", L"123", L"--mode", L"2", L"--pullup-type", L"0", L"--show-install-tips", L"5",
        L"--disable-self-update", L"1", L"--full-install", L"1", L"--auto-start-market", L"1", L"--client-type",
        L"-1", L"--create-desktop-link", L"0", L"--create-start-menu-link", L"0", L"--engine-type", L"2",
        L"--install-action", L"1", L"--install-ui", L"1", L"--auto-authorize", L"1", L"--install-by-sdk", L"1",
        L"--app-id", L"com.x", L"--install-directory", L"D:\\Games\\PN", L"--from", L"9",
        L"--download-directory", L"E:\\dl", L"--pseudo-protocol", L"playnook://client/windowActive?rid=7",
        L"--sdk-product", L"\u58a8\u5e06", L"--window-config", L"{\"w\":1}", L"--use-outer-resource", L"1",
        L"--parent-installer-window-handle", L"18446744073709551615", L"--window-top", L"-20",
        L"--window-left", L"30"},
       [](const InstallerOptions& c) {
         const InstallConfig& r = c.install_config;
         EXPECT_EQ(r.channel_id, 123u);
         EXPECT_EQ(r.install_mode, 2);
         EXPECT_EQ(r.pullup_type, 0);
         // Negative numbers are accepted where the field is signed, as client type -1 and window
         // top -20 show.
         EXPECT_EQ(r.client_type, -1);
         EXPECT_EQ(r.auto_start_market, 1u);
         EXPECT_EQ(r.create_desktop_link, 0u);
         EXPECT_EQ(r.create_start_menu_link, 0u);
         EXPECT_EQ(r.auto_authorize, 1);
         EXPECT_EQ(r.app_id, "com.x");
         EXPECT_EQ(r.client_pseudo_protocol, "playnook://client/windowActive?rid=7");
         // show-install-tips 5 counts as true: any nonzero value sets the switch, and the
         // zero-values case clears it.
         EXPECT_TRUE(c.show_install_tips);
         EXPECT_TRUE(c.disable_self_update);
         EXPECT_TRUE(c.full_install);
         EXPECT_EQ(c.engine_type, 2);
         EXPECT_EQ(c.install_action, 1);
         EXPECT_EQ(c.install_ui, 1);
         EXPECT_EQ(c.install_by_sdk, 1);
         EXPECT_EQ(c.install_directory_option, L"D:\\Games\\PN");
         EXPECT_EQ(c.download_directory_option, L"E:\\dl");
         EXPECT_EQ(c.from, 9);
         // The wide option value is stored as its UTF-8 bytes.
         EXPECT_EQ(c.sdk_product, "\xE5\xA2\xA8\xE5\xB8\x86");
         EXPECT_EQ(c.window_config, "{\"w\":1}");
         EXPECT_TRUE(c.use_outer_resource);
         // 18446744073709551615 is the largest 64-bit value, and the handle accepts it unchanged.
         EXPECT_EQ(c.parent_installer_window, 18446744073709551615u);
         EXPECT_EQ(c.window_top, -20);
         EXPECT_EQ(c.window_left, 30);
       }},
      {"equals form", {L"--mode=2", L"--from=4"},
       [](const InstallerOptions& c) {
         // The name=value form gives the same result as passing the name and value separately.
         EXPECT_EQ(c.install_config.install_mode, 2);
         EXPECT_EQ(c.from, 4);
       }},
      {"non-numeric values are not given",
       {L"--client-type", L"abc", L"--mode", L"two", L"--auto-start-market", L"x", L"--force-channel", L"12a",
        L"--from", L"9"},
       [](const InstallerOptions& c) {
         // "12a" is rejected as well as wholly non-numeric text, so a number followed by trailing
         // characters is not read.
         EXPECT_EQ(c.install_config.client_type, 4);
         EXPECT_EQ(c.install_config.install_mode, 1);
         EXPECT_EQ(c.install_config.auto_start_market, 0u);
         EXPECT_EQ(c.install_config.channel_id, 2102000004u);
         EXPECT_EQ(c.from, 9);  // the rest of the line is still read
       }},
      {"out of range values are not given",
       {L"--mode", L"99999999999", L"--force-channel", L"18446744073709551616", L"--window-top", L"-3000000000"},
       [](const InstallerOptions& c) {
         // 99999999999 is past the int range, 18446744073709551616 is 2^64, one past the largest
         // 64-bit value, and -3000000000 is below the 32-bit minimum, so all three keep their
         // earlier values.
         EXPECT_EQ(c.install_config.install_mode, 1);
         EXPECT_EQ(c.install_config.channel_id, 2102000004u);
         EXPECT_FALSE(c.window_top);
       }},
      {"repeated: the last readable value counts", {L"--from", L"1", L"--from", L"2", L"--from", L"z"},
       [](const InstallerOptions& c) { EXPECT_EQ(c.from, 2); }},
      {"unknown options do not stop anything", {L"--no-such", L"1", L"--weird", L"--from", L"3", L"stray"},
       [](const InstallerOptions& c) { EXPECT_EQ(c.from, 3); }},
      {"use-outer-resource must be exactly 1", {L"--use-outer-resource", L"2"},
       [](const InstallerOptions& c) { EXPECT_FALSE(c.use_outer_resource); }},
      {"zero values clear", {L"--full-install", L"0", L"--show-install-tips", L"0"},
       [](const InstallerOptions& c) {
         // A value of 0 sets these switches to false rather than leaving them untouched.
         EXPECT_FALSE(c.full_install);
         EXPECT_FALSE(c.show_install_tips);
       }},
  };
  for (const CmdCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh configuration, so no case sees another's options.
    auto config = Configure(kSource, c.args);
    c.check(config->options());
  }
}

// The forced channel and the summary carry the values the parse left in the options: the
// install source's where the command line gives none or an unreadable one. Unknown options and
// unreadable values are reported and stop nothing.
TEST(ParseCmd, LogsForcedChannelAndSummaryOfTheParsedValues) {
  // Each case gives the values ParseCmd should leave and the log texts it should write.
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    std::uint64_t channel_id;
    int pullup_type, install_mode;
    int install_by_sdk;
    std::vector<std::string> logged;
  } cases[] = {
      {"the source's pull-up type and mode",
       {L"--force-channel", L"123", L"--install-by-sdk", L"1", L"--bogus", L"2", L"--mode", L"two"},
       123,
       3,
       1,
       1,
       {"]: command line: unknown option: bogus\n", "]: command line: option value is not an integer: mode=two\n",
        "[GlobalConfig::ParseCmd]: [ForceChannel][Origin]:2102000004 [Force]: 123\n",
        "[GlobalConfig::ParseCmd]: [PullupType]: 3 [InstallMode]: 1 [install_from_sdk]: 1\n"}},
      {"the command line's",
       {L"--pullup-type", L"0", L"--mode", L"2", L"--force-channel", L"7", L"--install-by-sdk", L"0"},
       7,
       0,
       2,
       0,
       {"[GlobalConfig::ParseCmd]: [ForceChannel][Origin]:2102000004 [Force]: 7\n",
        "[GlobalConfig::ParseCmd]: [PullupType]: 0 [InstallMode]: 2 [install_from_sdk]: 0\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records the log position so that Logged looks only at lines written after it, by this case's
    // parse.
    const std::size_t mark = test_log::Mark();
    auto config = Configure(kSource, c.args);
    const InstallerOptions& o = config->options();
    EXPECT_EQ(o.install_config.channel_id, c.channel_id);
    // In the first case "--mode two" is unreadable, so the source's mode 1 stays; the source also
    // supplies pull-up type 3, and the summary line logs those values.
    EXPECT_EQ(o.install_config.pullup_type, c.pullup_type);
    EXPECT_EQ(o.install_config.install_mode, c.install_mode);
    EXPECT_EQ(o.install_by_sdk, c.install_by_sdk);
    for (const std::string& line : c.logged) EXPECT_TRUE(test_log::Logged(mark, line));
  }
}

// The flag word starts as ctrl_code; the command line changes bits 0 to 2, never bit 3.
TEST(FlagWord, TableOfBits) {
  // Cases are ctrl_code, the options and the resulting flag word. For example, 15 with
  // check-environment 0 and install-product-type 0 clears bits 0 and 1, and app-install-mode 3
  // keeps bit 2, which gives 0b1100.
  struct Case {
    std::uint32_t ctrl_code;
    std::vector<std::wstring> args;
    std::uint32_t flags;
  } cases[] = {
      {0, {}, 0},
      {0xFFFFFFF0u, {}, 0xFFFFFFF0u},
      {0, {L"--check-environment", L"1"}, 0b0001},
      {1, {L"--check-environment", L"0"}, 0},
      {1, {L"--check-environment", L"x"}, 1},  // not given
      {0, {L"--install-product-type", L"7"}, 0b0010},
      {2, {L"--install-product-type", L"0"}, 0},
      {0, {L"--app-install-mode", L"1"}, 0b0100},
      {0, {L"--app-install-mode", L"2"}, 0},
      {4, {L"--app-install-mode", L"0"}, 0b0100},  // only value 1 changes bit 2
      {8, {L"--check-environment", L"0", L"--install-product-type", L"0"}, 0b1000},
      {15, {L"--check-environment", L"0", L"--install-product-type", L"0", L"--app-install-mode", L"3"}, 0b1100},
      {0, {L"--check-environment", L"1", L"--install-product-type", L"1", L"--app-install-mode", L"1"}, 0b0111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctrl_code);
    // The doubled braces are literal braces in fmt, so for 15 the source text is {"ctrl_code":15}.
    auto config = Configure(fmt::format(R"({{"ctrl_code":{}}})", c.ctrl_code), c.args);
    EXPECT_EQ(config->options().flags, c.flags);
  }
  // No ctrl_code in the source: the word starts at 0.
  EXPECT_EQ(Configure("{}", {})->options().flags, 0u);
}

// In this table app_id must be non-empty and not the install app's own id, and app_pullup_type 2
// turns IsAppInstall off. IsSdkSource is true only in the case where IsAppInstall is also true,
// with a mixed-case source_trace.
TEST(GlobalConfigQueries, AppInstallAndSdkSource) {
  struct Case {
    const char* source;
    bool app_install;
    bool sdk;
  } cases[] = {
      {R"({"app_id":"com.game"})", true, false},
      {R"({"app_id":""})", false, false},
      {R"({"app_id":"com.zarurevur.install.playnook"})", false, false},
      {R"({"app_id":"com.game","app_pullup_type":2})", false, false},
      {R"({"app_id":"com.game","app_pullup_type":1,"source_trace":"ZarureVur"})", true, true},
      {R"({"source_trace":"zarurevur"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto config = Configure(c.source, {});
    EXPECT_EQ(config->IsAppInstall(), c.app_install);
    EXPECT_EQ(config->IsSdkSource(), c.sdk);
  }
}

// Fields that other threads write: read and written at once without a race (run under TSan).
TEST(GlobalConfigThreads, SharedFieldsAreSafe) {
  // One thread writes each shared field 2000 times while this thread reads them, so a race tool
  // can see any unguarded access.
  auto config = Configure("{}", {});
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      config->session().SetExpId("exp-" + std::to_string(i));
      config->session().SetInstallDirectory(L"D:\\x" + std::to_wstring(i));
      config->session().SetComponentInWork("c" + std::to_string(i));
      // exit_code is atomic (read with load()), while the strings go through their setters and
      // getters.
      config->session().exit_code = i;
      config->session().store_launched = (i % 2) == 0;
    }
  });
  std::size_t seen = 0;
  for (int i = 0; i < 2000; ++i) {
    // Adding up the sizes makes seen depend on every read.
    seen += config->GetExpId().size() + config->session().GetInstallDirectory().size() +
            config->session().GetComponentInWork().size();
    seen += static_cast<std::size_t>(config->session().exit_code.load() >= 0);
  }
  writer.join();
  EXPECT_GT(seen, 0u);
  // After join, all of the writer's stores are visible, so the last values written (i = 1999)
  // should be read back.
  EXPECT_EQ(config->GetExpId(), "exp-1999");
  EXPECT_EQ(config->session().exit_code.load(), 1999);
}

}  // namespace

namespace {

// The process-wide configuration reads the process's own command line.
TEST(GlobalConfigProcess, ReadsTheProcessCommandLine) {
  // The environment variable is set only in the relaunched copy, which checks the singleton and
  // reports the result in its exit code.
  if (std::getenv("PN_GLOBAL_CONFIG_CHILD")) {
    const GlobalConfig& config = GlobalConfig::GetInstance();
    // --mode is passed with the unreadable value "x", and the check requires Exist to report it
    // absent.
    const bool ok = config.option_parser().GetInt("from") == 9 &&
                    config.option_parser().GetWString("app-id") == std::wstring(L"com.\u58a8") &&
                    !config.option_parser().Exist("mode") && &config == &GlobalConfig::GetInstance();
    // std::exit ends the child before gtest reports, so the exit code is the only result: 0 if all
    // checks held, 3 otherwise.
    std::exit(ok ? 0 : 3);
  }
  platform::process::StartOptions options;
  options.extra_env = {"PN_GLOBAL_CONFIG_CHILD=1"};
  // Re-runs this binary with the filter narrowed to this test, followed by the options the child
  // checks.
  platform::process::StartResult child = test_support::StartChild(
      platform::process::CurrentExeNativePath().wstring(),
      {L"--gtest_filter=GlobalConfigProcess.ReadsTheProcessCommandLine", L"--from", L"9", L"--app-id",
       L"com.\u58a8", L"--mode", L"x"},
      options);
  // child.error explains why the start failed.
  ASSERT_TRUE(child.process) << child.error;
  // Waits up to the 20-second patience and expects exit code 0, meaning every check in the child
  // held.
  EXPECT_EQ(child.process->Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
}

}  // namespace
