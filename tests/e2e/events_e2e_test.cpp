// The analytics events of real runs, as the collector decoded them: each event with its own keys
// and values and the common block, exactly once, for a silent install, a failed download and a
// windowed install from the start card (with the app's details from the backend, or without).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics_sdk/report/request_codec.h"
#include "platform/machine/machine.h"
#include "platform/ui_kit/automation.h"
#include "platform/ui_kit/window_finder.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/patience.h"
#include "tests/support/tmpfs_mount.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Patience;
using namespace std::chrono_literals;

constexpr char kSource[] = R"({"app_id":"com.morvane.demo","app_type":0,"channel_id":1000282146,)"
                           R"("display_name":"墨帆星仓","install_mode":2})";

// The common block of every installer event of these runs (exp_id once the component list came;
// the app's type of the install source, or of the app's details once they came).
json Common(bool with_exp_id, const std::string& from_source, const std::string& app_type) {
  return {{"appid", "com.morvane.demo"}, {"apptype", app_type}, {"channel_id", "1000282146"}, {"build_id", "0"},
          {"installer_version", PROJECT_VERSION}, {"from_source", from_source}, {"new_install", "1"},
          {"exp_id", with_exp_id ? "exp-7" : ""}, {"sdk_product", ""}, {"engine_type", "0"}, {"brand_code", "0"},
          {"disk_strategy", "-1"}, {"is_relate_engine", "0"}, {"is_request_envtest", "0"},
          {"is_show_progress", "0"}, {"from", "0"}, {"is_update", "0"}};
}

// The store hand-off of these runs, as the SDK puts it on the wire: the app's URL for the install
// source's app with its type: the install source's, or the backend's where the window fetched the
// app's details.
std::string LaunchProtocol(const std::string& game_type) {
  return Vintor::EscapeParamValue(
      "Playnook://app/callAppAutoAdaptiveEnv?kivo_downloader_channel_id=1000282146&pkgname=com.morvane.demo"
      "&game_type=" + game_type +
      "&extra_info=%7B%22source%22%3A%22installer%22%7D"
      "&report_info=%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Afalse%2C%22is_show_progress%22"
      "%3Afalse%7D&silent=0&app_pullup_type=0&client_type=-1&window_config=&is_new_install=true");
}

struct Expected {
  std::string event;
  json own;                   // the event's own keys with their values (each "*": a decimal number)
  bool after_update = true;   // sent after the component list came (carries its exp_id)
  bool after_detail = true;   // sent after the window had the app's details (where it asked for them)
};

struct EventsCase {
  const char* name;
  bool missing_archive = false;  // the first component's archive is gone: its download fails
  bool windowed = false;
  int exit_code = 0;
  std::vector<Expected> present;
  std::vector<Expected> absent;
  // Windowed: the --install-directory option, on a 6 GiB drive D beside the 8 GiB drive C. The
  // backend holds the app-information request: start-up on this path does not ask for it.
  const char* install_directory = nullptr;
  // Windowed: the --from-source option names the install source's app, so the window asks for
  // its details; the backend's type for it (the install source says 0).
  const char* detail_type = nullptr;
};

void PrintTo(const EventsCase& c, std::ostream* os) { *os << c.name; }

// Whether `text` is `pattern` with each "*" standing for a decimal number.
bool Like(std::string_view text, std::string_view pattern) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  size_t end = star;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return end > star && Like(text.substr(end), pattern.substr(star + 1));
}

// Whether `e` is the event with exactly these values (the common block included).
bool Matches(const json& e, const Expected& want, const json& common) {
  if (e.value("event", "") != want.event) return false;
  const json& p = e["params"];
  for (const auto& [key, value] : want.own.items()) {
    if (!p.contains(key) || !p[key].is_string() || !Like(p[key].get<std::string>(), value.get<std::string>())) {
      return false;
    }
  }
  for (const auto& [key, value] : common.items()) {
    if (key == "disk_strategy" || want.own.contains(key)) continue;
    if (p.value(key, json()) != value) return false;
  }
  return p.value("disk_strategy", "") == "-1";  // the common value replaces an event's own
}

std::string Ask(ui::WindowHandle w, const std::string& command) { return ui::Automate(w, command).value_or(""); }

// Ticks the agreement and starts the install from the start card of the installer's window.
void InstallFromTheWindow(e2e::Harness& h, platform::process::Process& p) {
  std::optional<ui::WindowHandle> w;
  ASSERT_TRUE(
      test_support::WaitFor([&] { return (w = ui::FindWindowByClass("cobblet_install")).has_value(); }, Patience(30s)))
      << h.Log();
  ASSERT_TRUE(test_support::WaitFor([&] { return Ask(*w, "paints") != "0"; }, Patience(30s)));
  ASSERT_EQ(Ask(*w, "click authorize_option"), "1");
  ASSERT_EQ(Ask(*w, "click install_btn"), "1");
  ASSERT_TRUE(h.WaitForEvent("installer_launch_store", json::object(), 120s)) << h.Log();
  if (p.Wait(0ms) == 259) {
    p.Terminate(1);
    p.Wait(Patience(5s));
  }
}

class InstallerEvents : public ::testing::TestWithParam<EventsCase> {};

TEST_P(InstallerEvents, EachEventWithItsKeysAndValues) {
  const EventsCase& c = GetParam();
  const fs::path& data = e2e::DataFolder(c.missing_archive ? "events_missing" : "good");
  if (c.missing_archive) fs::remove(data / "components" / "PlaynookEmulator.7z");
  // The windowed run installs onto an 8 GiB drive: enough for the 4 GiB the app's detail asks
  // for, not for the 20 GiB assumed without it.
  std::optional<test_support::TmpfsMount> drive, drive_d;
  std::optional<e2e::Harness> harness;
  const json faults =
      c.install_directory
          ? json::array({{{"route", "/v3/pral_get_app_detail"},
                          {"steps", json::array({{{"kind", "stall"}, {"stall_ms", 300000}, {"times", -1}}})}}})
          : json::array();
  harness.emplace(data, faults, [&] {
    if (c.windowed) drive.emplace(platform::machine::MachineRoot() / "drive_c", 8ull << 20);
    if (c.install_directory) {
      fs::create_directories(platform::machine::MachineRoot() / "drive_d");
      drive_d.emplace(platform::machine::MachineRoot() / "drive_d", 6ull << 20);
    }
  });
  e2e::Harness& h = *harness;
  if (c.windowed && !drive->mounted()) GTEST_SKIP() << "mounting tmpfs is not allowed here";
  if (c.install_directory && !drive_d->mounted()) GTEST_SKIP() << "mounting tmpfs is not allowed here";
  if (c.windowed) {
    h.AddEnv("SDL_VIDEODRIVER=offscreen");
    h.AddEnv("PLAYNOOK_UI_AUTOMATION=1");
    std::vector<std::string> args = {"--mode=0"};
    if (c.detail_type) args.push_back(R"(--from-source={"app_id":"com.morvane.demo"})");
    if (c.install_directory) {
      h.AddDrive(L'D', h.machine() / "drive_d");
      args.push_back(std::string("--install-directory=") + c.install_directory);
    }
    platform::process::Process p = h.StartInstaller(args);
    InstallFromTheWindow(h, p);
  } else {
    EXPECT_EQ(h.RunInstaller(), c.exit_code) << h.Log();
  }
  const auto matching = [&](const Expected& want) {
    const json common =
        Common(want.after_update, kSource, c.detail_type && want.after_detail ? c.detail_type : "0");
    size_t n = 0;
    for (const json& e : h.Events()) n += Matches(e, want, common) ? 1 : 0;
    return n;
  };
  const auto all_events = [&] {
    std::string all;
    for (const json& e : h.Events()) all += e.dump() + "\n";
    return all;
  };
  // Every event of the run has arrived once the process stage ended or the store was launched;
  // each was sent once.
  for (const Expected& want : c.present) {
    EXPECT_TRUE(test_support::WaitFor([&] { return matching(want) > 0; }, Patience(10s)))
        << want.event << " " << want.own.dump() << "\nevents:\n" << all_events();
  }
  for (const Expected& want : c.present) {
    EXPECT_EQ(matching(want), 1u) << want.event << " " << want.own.dump() << "\nevents:\n" << all_events();
  }
  for (const Expected& not_wanted : c.absent) {
    for (const json& e : h.Events()) {
      bool same = e.value("event", "") == not_wanted.event;
      for (const auto& [key, value] : not_wanted.own.items()) same = same && e["params"].value(key, json()) == value;
      EXPECT_FALSE(same) << e.dump();
    }
  }
}

const std::vector<Expected> kStages = {
    {"installer_stage", {{"state", "0"}, {"begin", "1"}, {"type", "0"}, {"duration", "0"}, {"error_code", "0"}},
     false, false},
    {"installer_request_start", json::object(), false},
    {"installer_download_start", json::object()},
    {"installer_stage", {{"state", "1"}, {"begin", "1"}, {"type", "1"}, {"duration", "0"}, {"error_code", "0"}}},
};

std::vector<Expected> With(std::vector<Expected> more) {
  std::vector<Expected> all = kStages;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, InstallerEvents,
    ::testing::Values(
        EventsCase{"good_silent_install", false, false, 0,
                   With({{"installer_stage", {{"state", "1"}, {"begin", "0"}, {"type", "1"}, {"duration", "*"},
                                              {"error_code", "0"}}},
                         {"installer_download_complete", {{"error_code", "0"}, {"duration_time", "*"}}},
                         {"installer_install_start", json::object()},
                         {"installer_stage", {{"state", "3"}, {"begin", "1"}, {"type", "1"}, {"duration", "0"},
                                              {"error_code", "0"}}},
                         {"installer_stage", {{"state", "3"}, {"begin", "0"}, {"type", "1"}, {"duration", "*"},
                                              {"error_code", "0"}}},
                         {"installer_install_complete", {{"error_code", "0"}, {"duration_time", "*"}}},
                         {"installer_launch_store", {{"result", "1"}, {"protocol", LaunchProtocol("0")}}},
                         {"common_action", {{"state", "start"}}, false},
                         {"common_action", {{"state", "complete"}}},
                         {"installer_stage", {{"state", "0"}, {"begin", "0"}, {"type", "0"}, {"duration", "*"},
                                              {"error_code", "0"}}}}),
                   {{"installer_stage", {{"state", "2"}}}, {"installer_stage", {{"state", "4"}}}}},
        // A component that fails to download sends its stage begin but no end. Its error: the
        // downloader's "file information failed" (31), the fallback's HTTP status, and the probe's
        // URL, transfer code and status.
        EventsCase{"failed_download", true, false, 2,
                   With({{"installer_download_complete", {{"error_code", "2"}, {"duration_time", "*"}}},
                         {"qv_error", {{"error_code", "2"}, {"detail_code_0", "31"}, {"detail_code_1", "0"},
                                       {"detail_code_2", "404"}, {"detail_code_3", "0"},
                                       {"error_message", "http://127.0.0.1:*/components/PlaynookEmulator.7z"},
                                       {"error_message_1", "0"}, {"error_message_2", "404"}}},
                         {"common_action", {{"state", "start"}}, false}}),
                   {{"installer_stage", {{"state", "1"}, {"begin", "0"}}},
                    {"installer_install_start", json::object()},
                    {"installer_stage", {{"state", "3"}}}}},
        EventsCase{"windowed_install", false, true, 0,
                   With({{"installer_stage", {{"state", "4"}, {"begin", "0"}, {"type", "0"}, {"duration", "*"},
                                              {"error_code", "0"}}, false},
                         {"install_to_disk_event",
                          {{"drive_letter", "C:/"}, {"is_ssd", "0"}, {"is_current_disk_content_sufficient", "1"},
                           {"is_recommended_drive_letter", "1"}, {"pkgname", "com.morvane.demo"},
                           {"drive_current_storage", "8589934592"}}, false},
                         {"installer_install_start", json::object()},
                         {"installer_launch_store", {{"result", "1"}, {"protocol", LaunchProtocol("0")}}}}),
                   {{"installer_stage", {{"state", "4"}, {"begin", "1"}}}, {"common_action", json::object()}}},
        // The chosen folder's drive is found in the disk list: its own root and size, and not the
        // recommended drive (C, the larger, comes first); short of the 20 GiB assumed while the
        // app's information is held. The disk confirmation names the option, the scan's choice and
        // the option's drive (D, the scan's choice too).
        EventsCase{"windowed_install_to_a_chosen_folder", false, true, 0,
                   With({{"installer_disk_confirm",
                          {{"disk_type", "1"}, {"disk_id", "D"}, {"disk_free_size", "6144"}, {"disk_type_actual", "1"},
                           {"disk_id_actual", "D"}, {"disk_free_size_actual", "6144"},
                           {"cmd_line_install_directory", "D:\\Games"}}, false},
                         {"install_to_disk_event",
                          {{"drive_letter", "D:/"}, {"is_ssd", "0"}, {"is_current_disk_content_sufficient", "0"},
                           {"is_recommended_drive_letter", "0"}, {"pkgname", "com.morvane.demo"},
                           {"drive_current_storage", "6442450944"}}, false},
                         {"installer_install_start", json::object()},
                         {"installer_launch_store", {{"result", "1"}, {"protocol", LaunchProtocol("0")}}}}),
                   {{"install_to_disk_event", {{"drive_letter", "C:/"}}}},
                   "D:\\Games"},
        // The window asks for the app's details at its start and the install waits for them: every
        // event from the install on carries the backend's type (1), and so does the hand-off.
        EventsCase{"windowed_install_with_the_apps_details", false, true, 0,
                   With({{"installer_stage", {{"state", "4"}, {"begin", "0"}, {"type", "0"}, {"duration", "*"},
                                              {"error_code", "0"}}, false},
                         {"install_to_disk_event",
                          {{"drive_letter", "C:/"}, {"is_ssd", "0"}, {"is_current_disk_content_sufficient", "1"},
                           {"is_recommended_drive_letter", "1"}, {"pkgname", "com.morvane.demo"},
                           {"drive_current_storage", "8589934592"}}, false},
                         {"installer_install_start", json::object()},
                         {"installer_launch_store", {{"result", "1"}, {"protocol", LaunchProtocol("1")}}}}),
                   {{"installer_launch_store", {{"protocol", LaunchProtocol("0")}}},
                    {"installer_install_start", {{"apptype", "0"}}}},
                   nullptr, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// With the analytics server out of reach the install still succeeds, and its events, the last
// ones reported at its end among them, wait in the SDK's request database for the next start.
TEST(InstallerEventsKept, EventsNotDeliveredWaitForTheNextStart) {
  e2e::Harness h(e2e::DataFolder("good"));
  h.UseUnreachableCollector();
  ASSERT_EQ(h.RunInstaller(), 0) << h.Log();
  for (const auto& [event, params] :
       std::vector<std::pair<std::string, json>>{{"installer_install_complete", {{"error_code", "0"}}},
                                                 {"installer_stage", {{"state", "0"}, {"begin", "0"}}}}) {
    const auto kept = h.WaitForEvent(event, params, 0s);
    ASSERT_TRUE(kept) << event << "\n" << h.Log();
    EXPECT_TRUE(kept->value("kept", false)) << kept->dump();
  }
}

}  // namespace
