/*
 * Tests the diagnosis collector: the checks that decide version-folder and log-file names, the
 * CPU-usage arithmetic, the diagnosis.log layout, and Collect. Collect writes the diagnosis log
 * and the exported journal, copies each log source into a gathering folder under prefixed
 * top-level names, then packs that folder into a .7z with a loaded archive tool and removes the
 * folder. Fixture tests run inside a scoped machine whose registry holds the engine version, with
 * the journal directory redirected to a temp folder; TearDown clears that redirect, the step hook
 * and the instance state. The step hook receives step names such as "log", "journal", "gather" and
 * "pack", which lets tests pause or stop a collection at a known point. Packages are checked by
 * listing them with 7zz and bsdtar and by extracting them with 7zz.
 */
#include "src/common/feedback/diagnosis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "src/common/base/device_id.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/string_conv.h"
#include "tests/src/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/journal_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

// Registers the log-capture environment so that test_log::Mark and test_log::Logged see the
// collector's log lines.
testing::Environment* const kLog = testing::AddGlobalTestEnvironment(new test_log::Environment);

// Matches the engine version that SetUp writes to the registry; the planted-links test names the
// engine's version folder after it.
constexpr char kEngineVersion[] = "3.2.1.100";

// Maps a Windows path used by the product to the host path inside the scoped machine, so the test
// can create and read the files the product names.
fs::path N(const std::wstring& windows_path) { return platform::machine::ToNativePath(windows_path); }

// Names in the package as 7zz lists them.
std::set<std::string> ListWith7zz(const fs::path& package) {
  std::string out;
  // The technical listing (-slt) gives each entry a "Path = " line, and the loop keeps the text
  // after that 7-character prefix. A non-zero exit fails the test, but the names parsed so far are
  // still returned.
  EXPECT_EQ(test_support::RunProgram({"7zz", "l", "-ba", "-slt", package.string()}, &out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Path = ", 0) == 0) names.insert(line.substr(7));
  }
  return names;
}

// Names in the package as bsdtar lists them.
std::set<std::string> ListWithBsdtar(const fs::path& package) {
  std::string out;
  // bsdtar prints one name per line, which gives a second, independent reader of the same package.
  EXPECT_EQ(test_support::RunProgram({"bsdtar", "-tf", package.string()}, &out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

// The package's files (name -> bytes), extracted by 7zz.
std::map<std::string, std::string> Extract(const fs::path& package, const fs::path& into) {
  std::string out;
  // Only the top level of the output folder is read back, because the packages are expected to
  // hold top-level files only.
  EXPECT_EQ(test_support::RunProgram({"7zz", "x", "-y", "-o" + into.string(), package.string()}, &out), 0) << out;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(into)) {
    files[entry.path().filename().string()] = test_support::ReadFile(entry.path());
  }
  return files;
}

class DiagnosisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst& mi = MultiInst::GetInstance();
    mi.ResetForTesting();
    mi.Init(L"Playnook");
    base::RegWriteString(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentEmulator), L"Version", L"3.2.1.100");
    diagnosis::SetJournalDirectoryForTesting(temp_.path() / "journal");
    fs::create_directories(temp_.path() / "journal");
  }
  // Clearing the step hook matters because hooks capture locals of the test that set them.
  void TearDown() override {
    diagnosis::SetJournalDirectoryForTesting({});
    diagnosis::SetStepHookForTesting(nullptr);
    MultiInst::GetInstance().ResetForTesting();
  }

  MultiInst& mi() { return MultiInst::GetInstance(); }
  std::wstring Engine() { return mi().GetComponentPath(kComponentEmulator, false); }
  std::wstring UserTemp() { return platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp, true); }
  std::wstring DataRoot() { return mi().GetDataRootPath(false); }
  std::wstring ProductTemp() { return mi().GetTempSubPath(TempFolder::kRoot); }
  // The default package goes in the product temp folder; the concurrency test passes two other
  // names so the packages do not collide.
  std::wstring Package(const std::wstring& name = L"PlaynookDiagnosis-1.7z") {
    return platform::machine::winpath::Join(ProductTemp(), name);
  }
  // The folder the collector gathers files in; most collection tests check that it is gone
  // afterwards.
  fs::path DiagnosisFolder() { return N(ProductTemp()) / "PlaynookDiagnosis"; }
  // A fresh folder inside the machine (Windows path) and its native path.
  std::wstring OutFolder() {
    // Cleared and made again, so files from an earlier case or test never remain in the output
    // folder.
    const std::wstring out = platform::machine::winpath::Join(UserTemp(), L"out");
    fs::remove_all(N(out));
    fs::create_directories(N(out));
    return out;
  }

  void Write(const std::wstring& windows_path, const std::string& bytes) {
    ASSERT_TRUE(test_support::WriteFile(N(windows_path), bytes)) << N(windows_path);
  }
  // Places 7za.dll in the folder: a real copy of the library when loadable, otherwise a text file
  // that cannot load. Overwriting lets a later case replace an earlier copy.
  void InstallArchiveTool(const std::wstring& folder, bool loadable) {
    const fs::path to = N(folder) / "7za.dll";
    fs::create_directories(to.parent_path());
    if (loadable) {
      fs::copy_file(PN7Z_LIBRARY, to, fs::copy_options::overwrite_existing);
    } else {
      test_support::WriteFile(to, "not a library");
    }
  }
  std::wstring EngineVersionFolder() { return mi().GetComponentVersionPath(kComponentEmulator, false); }
  std::wstring InstallResources() { return mi().GetTempSubPath(TempFolder::kInstallResources); }

  test_support::ScopedMachine machine_;
  test_support::TempDir temp_;
};

// A version name is exactly four dot-separated groups of ASCII digits; three or five groups, an
// empty group, a letter, and non-ASCII digits are all rejected.
TEST(DiagnosisNames, VersionFolderNames) {
  const struct {
    const char* name;
    bool version;
  } cases[] = {
      {"3.2.1.100", true}, {"0.0.0.0", true},  {"10.20.30.40", true}, {"3.2.1", false},
      {"3.2.1.100.5", false}, {"temp", false}, {"1.2.3.4a", false}, {"1.2..4", false},
      {".1.2.3", false},      {"1.2.3.", false}, {"", false},       {"١.٢.٣.٤", false},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosis::IsVersionName(c.name), c.version) << c.name;
}

// Matching is case-sensitive and anchored: "X.LOG", "a.log.1", "mylogcatd" and "Tombstone" fail.
// "logcatd" is accepted with or without a suffix.
TEST(DiagnosisNames, LogFileNames) {
  const struct {
    const char* name;
    bool log;
  } cases[] = {
      {"a.log", true},          {"x.xlog", true},        {"logcatd.txt", true}, {"logcatd", true},
      {"tombstone_01", true},   {"context_menu_a", true}, {"mylogcatd", false},  {"X.LOG", false},
      {"a.log.1", false},       {"notes.txt", false},    {"Tombstone", false},  {"log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosis::IsLogFileName(c.name), c.log) << c.name;
}

// Reading each triple as idle, kernel and user, usage is 100 × (total − idle) / total over the
// deltas, where total is kernel plus user because kernel already counts idle. For example, idle 1
// of total 3 gives 66, because the division truncates, and a zero total gives 100.
TEST(DiagnosisLog, SystemCpuUsageBetweenTwoReadings) {
  const struct {
    diagnosis::CpuTimes previous, now;
    int usage;
  } cases[] = {
      {{0, 0, 0}, {50, 100, 100}, 75},      // kernel counts idle: 50 idle of 200
      {{50, 100, 100}, {50, 100, 100}, 100}, // no time passed
      {{10, 20, 0}, {40, 50, 0}, 0},        // all idle
      {{0, 0, 0}, {1, 2, 1}, 66},           // truncated, not rounded
      {{0, 0, 0}, {0, 5, 5}, 100},          // never idle
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosis::SystemCpuUsage(c.previous, c.now), c.usage) << c.usage;
}

// The layout is fixed: CPU, windows version, a GPU line followed by one line per adapter, then
// versions, GUID, channel, an empty env detect desc, the summary as "key: value", one line per
// process, and system usage.
TEST(DiagnosisLog, GoldenLayout) {
  diagnosis::DiagnosisFacts facts;
  facts.cpu_brand = "Intel(R) Core(TM) i7";
  facts.os_version = "10.0.19045";
  facts.main_version = "5.0.0.1";
  facts.engine_version = "3.2.1.100";
  facts.image_version = "1.0.0.0";
  facts.box_version = "2.0.0.7";
  facts.guid = "0123456789abcdef0123456789abcdef";
  facts.channel_id = 2000;
  facts.summary = {{"OS", "Debian 12 64-bit"}, {"Memory", "16 GB"}};
  // A process with cpu -1 and memory 0 still gets its line; the written-log test accepts these
  // values as a process that is not running.
  facts.processes = {{"Playnook.exe", 12, 2048}, {"PlikoAppEx.exe", -1, 0}};
  facts.system_cpu = 37;
  const std::string tail =
      "MainVersion: 5.0.0.1\nCobbletVersion: 3.2.1.100\nImageVersion: 1.0.0.0\nWendleVersion: 2.0.0.7\n"
      "GUID: 0123456789abcdef0123456789abcdef\nChannelId: 2000\nenv detect desc: \nOS: Debian 12 64-bit\n"
      "Memory: 16 GB\nPlaynook.exe cpu:12 private memory:2048\nPlikoAppEx.exe cpu:-1 private memory:0\n"
      "system cpu usage:37\n";
  const std::string head = "CPU: Intel(R) Core(TM) i7\nwindows version: 10.0.19045\nGPU: \n";

  EXPECT_EQ(diagnosis::FormatDiagnosisLog(facts), head + tail) << "no adapter: GPU line, then the versions";
  facts.adapters = {"virtio_gpu", "amdgpu", "i915"};
  // Adapters come out sorted by name, whatever order they were given in.
  EXPECT_EQ(diagnosis::FormatDiagnosisLog(facts), head + "amdgpu\ni915\nvirtio_gpu\n" + tail);
}

TEST_F(DiagnosisTest, WrittenLogCarriesTheProductsValuesInOrder) {
  // The main and box versions come from the registry; the engine version was set in SetUp.
  base::RegWriteString(base::kHkeyLocalMachine, mi().product_key(), L"Version", L"5.0.0.1");
  base::RegWriteString(base::kHkeyLocalMachine, mi().GetRegistryKey(kComponentBox), L"Version", L"2.0.0.7");
  const std::wstring folder = OutFolder();
  diagnosis::WriteDiagnosisLog(folder);
  const std::vector<std::string> lines = test_support::ReadLines(N(folder) / "diagnosis.log");
  // Fourteen lines is the minimum: 3 header lines, 7 from MainVersion through env detect desc, and
  // 4 process and usage lines.
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[0].rfind("CPU: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("windows version: ", 0), 0u);
  EXPECT_EQ(lines[2], "GPU: ");
  const auto main = std::find(lines.begin(), lines.end(), "MainVersion: 5.0.0.1");
  ASSERT_NE(main, lines.end());
  const std::vector<std::string> expected = {
      "MainVersion: 5.0.0.1", "CobbletVersion: 3.2.1.100", "ImageVersion: 1.0.0.0", "WendleVersion: 2.0.0.7",
      "GUID: " + base::pral_guid::GetDeviceGuid(), "ChannelId: 2000", "env detect desc: "};
  // After the 7 expected lines, at least the 4 closing lines must follow.
  ASSERT_GE(static_cast<size_t>(lines.end() - main), expected.size() + 4);
  EXPECT_EQ(std::vector<std::string>(main, main + expected.size()), expected);
  // The three watched names, then the system's use. Other tests may run a store (Playnook.exe)
  // at the same time, so a line holds either the not-running values or a measured one.
  const std::vector<std::string> last(lines.end() - 4, lines.end());
  const char* const watched[] = {"DAVOriHeadless.exe", "PlaynookEmulator.exe", "Playnook.exe"};
  for (int i = 0; i < 3; ++i) {
    // The cpu field accepts -1 with memory 0, or any measured number, including a fraction or an
    // exponent, with any memory value.
    EXPECT_TRUE(std::regex_match(last[i], std::regex(std::string(watched[i]) +
                                                     R"( cpu:(-1 private memory:0|[0-9.e+-]+ private memory:\d+))")))
        << last[i];
  }
  ASSERT_EQ(last[3].rfind("system cpu usage:", 0), 0u);
  // The offset 17 is the length of "system cpu usage:".
  const int usage = std::stoi(last[3].substr(17));
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
}

TEST_F(DiagnosisTest, CollectGathersEveryGroupIntoAPackageOfTopLevelFiles) {
  const std::wstring install = mi().GetInstallPath(false);
  const std::wstring engine = Engine();
  // Engine version folders: only 3.2.1.100 is one.
  Write(engine + L"\\3.2.1.100\\logs\\engine.log", "engine");
  // Both copies hold the same bytes, so the check passes whichever of the two is kept.
  Write(engine + L"\\3.2.1.100\\logs\\a\\app.log", "first or second");
  Write(engine + L"\\3.2.1.100\\logs\\b\\app.log", "first or second");
  // Neither "temp" nor "3.2.1" is a four-group version name, so neither folder is read.
  Write(engine + L"\\temp\\logs\\temp.log", "not a version");
  Write(engine + L"\\3.2.1\\logs\\short.log", "not a version");
  Write(engine + L"\\3.2.1.100\\render\\r.log", "render");
  Write(engine + L"\\3.2.1.100\\vusk_core.log", "vusk");
  Write(engine + L"\\3.2.1.100\\cobblet_drv1.log", "drv");
  // Of the files at the top of the version folder, only vusk_core.log and cobblet_drv1.log appear
  // in the expected set; other.log does not.
  Write(engine + L"\\3.2.1.100\\other.log", "not vusk");
  Write(install + L"\\Qirvano\\1.0.0.2\\logs\\q.log", "qirvano");
  Write(DataRoot() + L"\\Component\\Foo\\logs\\setup.log", "setup");
  Write(mi().box_folder() + L"\\logs\\box.log", "box");
  Write(install + L"\\Image\\logs\\img.log", "image");
  Write(DataRoot() + L"\\app\\logs\\v.log", "vusk logs");
  Write(DataRoot() + L"\\app\\logcatd_main", "logcat");
  Write(DataRoot() + L"\\app\\notlogcat.log", "only logcatd* from the app folder");
  Write(ProductTemp() + L"launcher.log", "launcher");
  Write(ProductTemp() + L"CEF_Cobblet.log", "cef");
  // Only the listed file names are taken from the product temp folder.
  Write(ProductTemp() + L"unlisted.log", "not in the list");
  Write(UserTemp() + L"\\AndroidEmulator\\gl.log", "gl");
  Write(UserTemp() + L"\\gbus_cgsdk\\c.log", "cloud");
  Write(mi().GetAppDataSubPath(AppDataFolder::kContextMenu, true) + L"\\cm.log", "menu");
  // Log-name table on one source folder.
  const std::wstring zelq = DataRoot() + L"\\zelq_data\\log";
  for (const char* name : {"logcatd.txt", "mylogcatd", "tombstone_01", "x.xlog", "X.LOG", "context_menu_a",
                           "a.log", "notes.txt"}) {
    Write(zelq + L"\\" + base::Utf8ToWide(name), name);
  }
  // With the installer's copy of the tool and none in the engine folder, the packing step can load
  // it.
  InstallArchiveTool(InstallResources(), true);

  const std::wstring package = Package();
  ASSERT_TRUE(diagnosis::Collect(package, {}));
  // The gathering folder is removed once the package is written.
  EXPECT_FALSE(fs::exists(DiagnosisFolder()));

  // Every file is flattened to a top-level name made of a source prefix, sometimes with a version
  // or component, plus the file's own name. Files from subfolders such as render or the logs\a
  // subfolder lose their path.
  const std::set<std::string> expected = {
      "diagnosis.log",
      "journal.log",
      "[cobblet-3.2.1.100]engine.log",
      "[cobblet-3.2.1.100]app.log",
      "[vusk-3.2.1.100]r.log",
      "[vusk-3.2.1.100]vusk_core.log",
      "[vusk-3.2.1.100]cobblet_drv1.log",
      "[qirvano-1.0.0.2]q.log",
      "[setup-Foo]setup.log",
      "[wendle]box.log",
      "[image]img.log",
      "[vusk]v.log",
      "[vusk_android]logcatd_main",
      "[temp-launcher]launcher.log",
      "[temp-cef]CEF_Cobblet.log",
      "[render]gl.log",
      "[cloud_sdk]c.log",
      "[context_menu]cm.log",
      "[zelq]logcatd.txt",
      "[zelq]tombstone_01",
      "[zelq]x.xlog",
      "[zelq]context_menu_a",
      "[zelq]a.log",
  };
  EXPECT_EQ(ListWith7zz(N(package)), expected);
  EXPECT_EQ(ListWithBsdtar(N(package)), expected);
  const auto files = Extract(N(package), temp_.path() / "x");
  EXPECT_EQ(files.at("[cobblet-3.2.1.100]app.log"), "first or second");
  EXPECT_EQ(files.at("[zelq]tombstone_01"), "tombstone_01");
  // The journal directory that SetUp created is empty, so journal.log is present but has no
  // content.
  EXPECT_EQ(files.at("journal.log"), "") << "an empty journal exports an empty file";
  EXPECT_EQ(files.at("diagnosis.log").rfind("CPU: ", 0), 0u);
}

TEST_F(DiagnosisTest, DuplicateNamesKeepTheFirstCopy) {
  const std::wstring logs = DataRoot() + L"\\zelq_data\\log";
  Write(logs + L"\\a\\app.log", "from a");
  Write(logs + L"\\b\\app.log", "from b");
  const std::wstring out = OutFolder();
  // The walk takes each folder's entries in name order ("a" before "b"); the copy never
  // replaces what is there.
  diagnosis::CopyLogs({out, L"[zelq]"}, logs);
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(N(out))) copied.push_back(e.path().filename().string());
  EXPECT_EQ(copied, std::vector<std::string>{"[zelq]app.log"});
  EXPECT_EQ(test_support::ReadFile(N(out) / "[zelq]app.log"), "from a");
}

// An error while walking a source ends the walk of that source (what came before it is kept),
// and the collection goes on with its next step. The error here: a chain of folders deeper
// than the walk goes.
TEST_F(DiagnosisTest, AWalkErrorEndsThatSourceAndTheCollectionGoesOn) {
  InstallArchiveTool(InstallResources(), true);
  const std::wstring zelq = DataRoot() + L"\\zelq_data\\log";
  Write(zelq + L"\\a.log", "before");
  Write(zelq + L"\\b\\0.log", "before");
  fs::path deep = N(zelq) / "b";
  // 140 nested "d" folders are deeper than the walk goes. In name order the walk meets a.log, then
  // b with its 0.log, then d, where it fails, so b\z.log and c.log are never reached.
  for (int i = 0; i < 140; ++i) deep /= "d";
  fs::create_directories(deep);
  test_support::WriteFile(deep / "deep.log", "too deep");
  Write(zelq + L"\\b\\z.log", "after");
  Write(zelq + L"\\c.log", "after");
  Write(UserTemp() + L"\\gbus_cgsdk\\next.log", "next step");

  const std::wstring package = Package();
  ASSERT_TRUE(diagnosis::Collect(package, {}));
  const std::set<std::string> listed = ListWith7zz(N(package));
  EXPECT_EQ(listed.count("[zelq]a.log"), 1u);
  EXPECT_EQ(listed.count("[zelq]0.log"), 1u);
  EXPECT_EQ(listed.count("[zelq]deep.log"), 0u);
  EXPECT_EQ(listed.count("[zelq]z.log"), 0u);
  EXPECT_EQ(listed.count("[zelq]c.log"), 0u);
  // The next source, the cloud SDK folder, is still gathered after the failed walk.
  EXPECT_EQ(listed.count("[cloud_sdk]next.log"), 1u);
}

TEST_F(DiagnosisTest, ExtraFilesBelowTheLimitAreTakenAsNamed) {
  InstallArchiveTool(InstallResources(), true);
  const fs::path extras = N(UserTemp()) / "extras";
  fs::create_directories(extras / "second");
  const struct {
    const char* name;
    std::uintmax_t size;
    bool taken;
  } sizes[] = {{"under.bin", diagnosis::kExtraFileLimit - 1, true},
               {"at.bin", diagnosis::kExtraFileLimit, false},
               {"over.bin", diagnosis::kExtraFileLimit + 1, false}};
  std::vector<std::wstring> names;
  for (const auto& c : sizes) {
    const fs::path file = extras / c.name;
    test_support::WriteFile(file, "");
    fs::resize_file(file, c.size);
    // ToWindowsPath returns an optional; these paths lie in the machine, so it is dereferenced
    // directly.
    names.push_back(*platform::machine::ToWindowsPath(file));
  }
  test_support::WriteFile(extras / "dup.txt", "first");
  test_support::WriteFile(extras / "second" / "dup.txt", "second");
  test_support::WriteFile(extras / "target" / "target.txt", "named through a link");
  fs::create_symlink(extras / "target" / "target.txt", extras / "linked.txt");
  // The two dup.txt files share a name, so only the first named one is kept. The link is named by
  // the caller, and a missing file and a folder are both skipped.
  for (const char* name : {"dup.txt", "second/dup.txt", "linked.txt", "missing.txt", "second"}) {
    names.push_back(*platform::machine::ToWindowsPath(extras / name));
  }

  const std::wstring package = Package();
  ASSERT_TRUE(diagnosis::Collect(package, names));
  const std::set<std::string> listed = ListWith7zz(N(package));
  for (const auto& c : sizes) EXPECT_EQ(listed.count(c.name), c.taken ? 1u : 0u) << c.name;
  EXPECT_EQ(listed.count("missing.txt"), 0u);
  EXPECT_EQ(listed.count("second"), 0u) << "a folder is not an extra file";
  const auto files = Extract(N(package), temp_.path() / "x");
  EXPECT_EQ(files.at("under.bin").size(), diagnosis::kExtraFileLimit - 1);
  EXPECT_EQ(files.at("dup.txt"), "first");
  EXPECT_EQ(files.at("linked.txt"), "named through a link") << "a file the caller names is taken as it is";
}

TEST_F(DiagnosisTest, PlantedLinksAmongTheLogsAreNeverFollowed) {
  InstallArchiveTool(InstallResources(), true);
  const fs::path secret_dir = temp_.path() / "private";
  test_support::WriteFile(secret_dir / "secret", "SECRET");
  test_support::WriteFile(secret_dir / "inner.log", "SECRET");
  const fs::path zelq = N(DataRoot() + L"\\zelq_data\\log");
  test_support::WriteFile(zelq / "real.log", "real");
  // Covers a linked file, a linked folder with a log name, a linked folder to walk into, a linked
  // source folder, a linked engine version folder and a linked setup component folder.
  fs::create_symlink(secret_dir / "secret", zelq / "secret.log");         // a linked file
  fs::create_symlink(secret_dir, zelq / "linked.log");                     // a linked folder, log-named
  fs::create_symlink(secret_dir, zelq / "sub");                            // a linked folder to walk into
  fs::create_directories(N(UserTemp()));
  fs::create_symlink(secret_dir, N(UserTemp()) / "AndroidEmulator");     // a linked source folder
  fs::create_directories(N(Engine()));
  fs::create_symlink(secret_dir, N(Engine()) / kEngineVersion);          // a linked version folder
  const fs::path setup = N(DataRoot() + L"\\Component");
  fs::create_directories(setup);
  fs::create_symlink(secret_dir, setup / "Bar");

  const std::wstring package = Package();
  ASSERT_TRUE(diagnosis::Collect(package, {}));
  const auto files = Extract(N(package), temp_.path() / "x");
  EXPECT_EQ(files.count("[zelq]real.log"), 1u);
  for (const auto& [name, bytes] : files) {
    // Neither the content nor the names of the private folder may reach the package.
    EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << name << " came through a link";
    EXPECT_EQ(name.find("secret"), std::string::npos) << name;
    EXPECT_EQ(name.find("inner"), std::string::npos) << name;
  }
  // The link target itself survives the removal of the gathering folder.
  EXPECT_EQ(test_support::ReadFile(secret_dir / "secret"), "SECRET");
}

TEST_F(DiagnosisTest, ArchiveToolIsTakenFromTheEngineThenTheInstaller) {
  const struct {
    const char* what;
    int engine;     // 0 none, 1 loadable, 2 not loadable
    int installer;  // same
    bool written;
  } cases[] = {
      {"engine's own", 1, 0, true},
      {"installer's copy without the engine's", 0, 1, true},
      {"the engine's first, even when it does not load", 2, 1, false},
      {"none at all", 0, 0, false},
      {"none loads", 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A machine of its own per case: a library stays loaded under its path once loaded.
    test_support::ScopedMachine machine;
    // Runs SetUp again so that the new machine gets its registry values and journal folder.
    SetUp();
    if (c.engine) InstallArchiveTool(EngineVersionFolder(), c.engine == 1);
    if (c.installer) InstallArchiveTool(InstallResources(), c.installer == 1);
    const std::wstring package = Package();
    // A stale package is written first: it still exists afterwards only if a new package replaced
    // it, which shows it is removed in every case.
    test_support::WriteFile(N(package), "an old package");
    const std::size_t mark = test_log::Mark();
    EXPECT_EQ(diagnosis::Collect(package, {}), c.written);
    EXPECT_FALSE(fs::exists(DiagnosisFolder())) << "the folder goes in every case";
    EXPECT_EQ(fs::exists(N(package)), c.written) << "the old package is removed first";
    if (c.written) {
      EXPECT_EQ(ListWith7zz(N(package)).count("diagnosis.log"), 1u);
    } else {
      EXPECT_TRUE(test_log::Logged(mark, "load archive tool"));
    }
  }
}

TEST_F(DiagnosisTest, TwoCollectionsNeverShareTheFolderAtOnce) {
  InstallArchiveTool(InstallResources(), true);
  Write(DataRoot() + L"\\zelq_data\\log\\z.log", "z");
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> gathering{0};
  // The hook holds each collection that reaches "pack" until release is set, and counts how many
  // got there.
  diagnosis::SetStepHookForTesting([&](const char* step) {
    if (std::string(step) != "pack") return;
    gathering++;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  bool first = false, second = false;
  std::thread a([&] { first = diagnosis::Collect(Package(L"a.7z"), {}); });
  // Waits until the first collection is parked in "pack" with its folder filled.
  ASSERT_TRUE(test_support::WaitFor([&] { return gathering.load() == 1; }));
  std::thread b([&] { second = diagnosis::Collect(Package(L"b.7z"), {}); });
  // Gives the second collection 300 ms to reach "pack" if it were not held back; the count must
  // stay at 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gathering.load(), 1) << "the second collection waits for the first";
  // The first collection's diagnosis.log is still present, so the second has not cleared or reused
  // the folder.
  EXPECT_TRUE(fs::exists(DiagnosisFolder() / "diagnosis.log")) << "the first one's folder is intact";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  for (const wchar_t* name : {L"a.7z", L"b.7z"}) {
    const std::set<std::string> listed = ListWith7zz(N(Package(name)));
    EXPECT_EQ(listed.count("diagnosis.log"), 1u);
    EXPECT_EQ(listed.count("[zelq]z.log"), 1u);
  }
  EXPECT_FALSE(fs::exists(DiagnosisFolder()));
}

// The folder the files are gathered in cannot be made (its drive has gone): nothing is
// gathered, no package is written, and the drive is not made again.
TEST_F(DiagnosisTest, AFolderThatCannotBeMadeEndsTheCollection) {
  InstallArchiveTool(InstallResources(), true);
  // Removing drive_d from the machine root leaves D: without a drive.
  const fs::path d = machine_.root() / "drive_d";
  fs::remove_all(d);
  std::vector<std::string> steps;
  diagnosis::SetStepHookForTesting([&](const char* step) { steps.push_back(step); });
  const std::size_t mark = test_log::Mark();
  EXPECT_FALSE(diagnosis::Collect(L"D:\\Diagnosis\\PlaynookDiagnosis-1.7z", {}));
  EXPECT_TRUE(test_log::Logged(mark, "create diagnosis folder"));
  // No step ran, because making the folder fails before the "log" step.
  EXPECT_EQ(steps, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(d));
}

TEST_F(DiagnosisTest, AStopSkipsTheRestAndWritesNoPackage) {
  InstallArchiveTool(InstallResources(), true);
  std::atomic<bool> stop{false};
  std::vector<std::string> steps;
  diagnosis::SetStepHookForTesting([&](const char* step) {
    steps.push_back(step);
    // The flag is set as the journal step begins, so that step runs and no later step starts.
    if (std::string(step) == "journal") stop = true;
  });
  EXPECT_FALSE(diagnosis::Collect(Package(), {}, [&] { return stop.load(); }));
  EXPECT_EQ(steps, (std::vector<std::string>{"log", "journal"}));
  EXPECT_FALSE(fs::exists(N(Package())));
  EXPECT_FALSE(fs::exists(DiagnosisFolder()));
}

// A stop reaches inside the long steps: the journal export ends at its next entry, the
// gathering at its next file; the folder goes and no package is written.
TEST_F(DiagnosisTest, AStopEndsTheStepUnderWay) {
  InstallArchiveTool(InstallResources(), true);
  const auto now = std::chrono::system_clock::now();
  std::vector<test_support::JournalEntry> entries;
  // The 500 entries are one minute apart, spanning about 8 hours, all inside the export window, so
  // the export takes long enough to be stopped.
  for (int i = 0; i < 500; ++i) entries.push_back({now - std::chrono::minutes(i + 1), "box", "a", 1, "entry"});
  ASSERT_TRUE(test_support::WriteJournal(temp_.path() / "journal", entries));
  const std::wstring zelq = DataRoot() + L"\\zelq_data\\log";
  // With 200 files to copy, the gathering can be stopped partway through.
  for (int i = 0; i < 200; ++i) Write(zelq + L"\\z" + std::to_wstring(i) + L".log", "z");
  const auto zelq_copies = [&] {
    std::size_t n = 0;
    std::error_code ec;
    // The error code lets the count read zero while the folder does not yet exist or has already
    // gone.
    for (fs::directory_iterator it(DiagnosisFolder(), ec), end; !ec && it != end; it.increment(ec)) {
      n += it->path().filename().string().starts_with("[zelq]") ? 1 : 0;
    }
    return n;
  };
  struct Case {
    const char* step;
    const char* line;        // logged by the step when stopped
    std::size_t max_copies;  // [zelq] files copied when the stop was seen
  } cases[] = {
      {"journal", "export journal fail: stopped", 0},
      {"gather", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::atomic<bool> in_step{false};
    // The flag latches once the named step begins and stays set for the rest of the collection.
    diagnosis::SetStepHookForTesting([&](const char* step) { in_step = in_step || std::string(step) == c.step; });
    std::optional<std::size_t> copies_at_stop;
    const std::size_t mark = test_log::Mark();
    const auto stop = [&] {
      if (!in_step) return false;
      const std::size_t copies = zelq_copies();
      // The gathering stop waits for a first copy so that it falls in the middle of the copying.
      // The copy count when the stop was first seen is recorded.
      if (std::string(c.step) == "gather" && copies == 0) return false;
      if (!copies_at_stop) copies_at_stop = copies;
      return true;
    };
    EXPECT_FALSE(diagnosis::Collect(Package(), {}, stop));
    ASSERT_TRUE(copies_at_stop.has_value());
    // A journal stop comes before any copy, so the count is 0. A gathering stop allows at most one
    // copy, so the copying ends at the next file.
    EXPECT_LE(*copies_at_stop, c.max_copies);
    if (c.line) {
      EXPECT_TRUE(test_log::Logged(mark, c.line));
    }
    EXPECT_FALSE(fs::exists(N(Package())));
    EXPECT_FALSE(fs::exists(DiagnosisFolder()));
  }
}

TEST_F(DiagnosisTest, JournalExportLeavesAFileOrALine) {
  const std::wstring out = OutFolder();
  const auto now = std::chrono::system_clock::now();
  // The entry 80 hours old falls outside the 72-hour window and the one 2 hours old falls inside
  // it, giving "1 entries".
  ASSERT_TRUE(test_support::WriteJournal(temp_.path() / "full", {{now - std::chrono::hours(80), "box", "a", 1, "old"},
                                                                 {now - std::chrono::hours(2), "box", "b", 2, "new"}}));
  const struct {
    const char* what;
    fs::path directory;
    bool file;
    const char* line;
  } cases[] = {
      {"no journal folder", temp_.path() / "absent", false, "export journal fail: cannot open the journal"},
      {"an empty journal", temp_.path() / "journal", true, "export journal: 0 entries"},
      {"the last 72 hours of a journal", temp_.path() / "full", true, "export journal: 1 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Removes the previous case's file; the error code keeps a missing file from throwing.
    fs::remove(N(out) / "journal.log", ec);
    // A directory that does not exist leaves no file, only the failure line.
    diagnosis::SetJournalDirectoryForTesting(c.directory);
    const std::size_t mark = test_log::Mark();
    diagnosis::ExportEventLogs(out);
    EXPECT_EQ(fs::exists(N(out) / "journal.log"), c.file);
    EXPECT_TRUE(test_log::Logged(mark, c.line));
  }
}

}  // namespace
