/*
 * Checks the process layer that starts Windows-style programs as native processes inside a
 * ScopedMachine. It covers argument passing and parameter splitting, exit codes, waits and
 * termination, and the mapping of start failures to Windows error codes. It also covers finding
 * processes by name per machine root, ending a child along with its parent, shell open,
 * de-elevation, the program's own path, module lookup by address and CPU times. Most checks copy a
 * probe program onto drive C: under a chosen name and start it with environment variables. These
 * say where to write a JSON record of the probe's argv, working folder and ids, how long to sleep
 * and what code to exit with; the record is then read back and compared.
 */
#include "platform/process/process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/process/elevation.h"
#include "platform/process/process_list.h"
#include "platform/text/text.h"
#include "tests/peers/process_probe/probe_client.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/spin_cpu.h"
#include "tests/support/wait_for.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using test_support::Patience;
using test_support::ScopedEnv;

// Each test gets its own machine and temporary folder, so drive C: and the probe copies exist only
// for that test and vanish with the fixture.
class ProcessTest : public ::testing::Test {
 protected:
  // The probe copied onto drive C: as C:\Program Files\Probe\<name>.
  std::wstring InstallProbe(const std::string& name) {
    // The native folder behind C:\Program Files\Probe on the current machine. CopyProbe places the
    // probe there under the given name, and the Windows path is returned so the program is started
    // the way a Windows caller would name it.
    fs::path dir = machine::ToNativePath(L"C:\\Program Files\\Probe");
    probe::CopyProbe(dir, name);
    return L"C:\\Program Files\\Probe\\" + text::Utf8ToWide(name);
  }
  // The probe writes its JSON record to the file this variable names.
  std::string OutEnv(const fs::path& out) { return "PN_PROBE_OUT=" + out.string(); }

  test_support::ScopedMachine machine_;
  test_support::TempDir temp_;
};

TEST_F(ProcessTest, PassesEveryArgumentAndFolderExactly) {
  std::wstring exe = InstallProbe("Setup.exe");
  fs::create_directories(machine::ToNativePath(L"C:\\Work Dir\\子"));
  fs::path out = temp_.path() / "rec.json";
  // Arguments that a naive quoting would break: a trailing backslash, an empty word, quotes with
  // and without backslashes, multibyte text, a tab, and shell syntax that must arrive as one
  // literal word.
  const std::vector<std::wstring> args = {
      L"--dir", LR"(D:\Games\Playnook\)", L"--empty", L"", L"--q", LR"(say "hi" \"x\")",
      L"--name", L"墨帆 玩舍", L"--tab", L"a\tb", L"; rm -rf / $(x) `y` | z"};
  StartOptions options;
  options.working_dir = L"C:\\Work Dir\\子";
  options.extra_env = {OutEnv(out), "PN_PROBE_EXIT=7"};
  StartResult started = StartProcessArgv(exe, args, options);
  // An error of 0 means the start succeeded.
  ASSERT_EQ(started.error, 0u);
  ASSERT_TRUE(started.process);
  // A wait with no limit blocks until the probe exits and returns the code PN_PROBE_EXIT asked
  // for. IsRunning and ExitCode then agree with it.
  EXPECT_EQ(started.process->Wait(std::nullopt), 7u);
  EXPECT_FALSE(started.process->IsRunning());
  EXPECT_EQ(started.process->ExitCode(), std::optional<uint32_t>(7u));

  auto rec = probe::ReadRecord(out);
  ASSERT_TRUE(rec);
  std::vector<std::string> got = (*rec)["argv"].get<std::vector<std::string>>();
  std::vector<std::string> want;
  for (const auto& a : args) want.push_back(text::WideToUtf8(a));
  // Each argument must arrive unchanged and in order, compared in its UTF-8 form.
  EXPECT_EQ(got, want);
  // The working folder is given as a Windows path and must reach the child as its native form.
  EXPECT_EQ(fs::path((*rec)["cwd"].get<std::string>()), machine::ToNativePath(L"C:\\Work Dir\\子"));
}

TEST_F(ProcessTest, SplitsParameterStringWithoutShell) {
  std::wstring exe = InstallProbe("Playnook.exe");
  fs::path out = temp_.path() / "rec.json";
  fs::path canary = temp_.path() / "canary";
  StartOptions options;
  options.extra_env = {OutEnv(out)};
  // The string is split by Windows command-line rules, not by a shell. ; and touch become plain
  // arguments, and \"q\" inside quotes becomes "q".
  std::wstring params = LR"(--a "1" --b "x y" --c "\"q\"" ; touch )" + text::Utf8ToWide(canary.string());
  StartResult started = StartProcess(exe, params, options);
  ASSERT_TRUE(started.process) << started.error;
  EXPECT_EQ(started.process->Wait(Patience(milliseconds(10000))), 0u);
  auto rec = probe::ReadRecord(out);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--a", "1", "--b", "x y", "--c", "\"q\"", ";", "touch", canary.string()}));
  // The canary file's absence shows that no shell ever ran the touch.
  EXPECT_FALSE(fs::exists(canary));
}

TEST_F(ProcessTest, TimeOutReportsStillActiveThenTerminateEndsIt) {
  std::wstring exe = InstallProbe("Sleeper.exe");
  StartOptions options;
  options.extra_env = {"PN_PROBE_SLEEP_MS=60000"};
  StartResult started = StartProcess(exe, L"", options);
  ASSERT_TRUE(started.process);
  Process& p = *started.process;
  // A zero wait only polls, so the sleeping probe reports kStillActive at once.
  EXPECT_EQ(p.Wait(milliseconds(0)), kStillActive);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Wait(milliseconds(100)), kStillActive);
  // A timed wait that sees the process still running blocks for at least the full time given.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(100));
  EXPECT_TRUE(p.IsRunning());
  EXPECT_TRUE(p.Terminate(1234));
  // The code given to Terminate becomes the exit code the following wait reports.
  EXPECT_EQ(p.Wait(Patience(milliseconds(10000))), 1234u);
  EXPECT_FALSE(p.IsRunning());
  // Terminating a process that has already ended reports failure.
  EXPECT_FALSE(p.Terminate(1));
}

TEST_F(ProcessTest, StartFailuresGiveWindowsErrors) {
  std::wstring exe = InstallProbe("Good.exe");
  fs::path plain = machine::ToNativePath(L"C:\\plain.txt");
  // A plain text file without execute bits.
  std::ofstream(plain) << "text";
  ::chmod(plain.c_str(), 0644);
  fs::path garbage = machine::ToNativePath(L"C:\\garbage.exe");
  // A file that starts with the ELF magic but holds no valid image, yet is marked executable, so
  // only loading it can fail.
  std::ofstream(garbage) << "\x7f" "ELF not really";
  ::chmod(garbage.c_str(), 0755);

  // A missing, relative or unmapped program gives file-not-found, and a missing or non-folder
  // working directory gives the directory error even for a good program. A folder or a file
  // without execute bits gives access denied, and an image that cannot load gives bad-exe-format.
  struct Case {
    std::wstring program;
    std::wstring working_dir;
    uint32_t error;
  } cases[] = {
      {L"", L"", kErrorFileNotFound},
      {L"C:\\missing\\none.exe", L"", kErrorFileNotFound},
      {L"relative.exe", L"", kErrorFileNotFound},
      {L"Q:\\unmapped.exe", L"", kErrorFileNotFound},
      {exe, L"C:\\no such folder", kErrorDirectory},
      {exe, L"C:\\plain.txt", kErrorDirectory},
      {L"C:\\", L"", kErrorAccessDenied},
      {L"C:\\plain.txt", L"", kErrorAccessDenied},
      {L"C:\\garbage.exe", L"", kErrorBadExeFormat},
  };
  for (const auto& c : cases) {
    StartOptions options;
    options.working_dir = c.working_dir;
    StartResult r = StartProcess(c.program, L"", options);
    // On any failure no Process is returned, only the error code.
    EXPECT_FALSE(r.process) << text::WideToUtf8(c.program);
    EXPECT_EQ(r.error, c.error) << text::WideToUtf8(c.program) << " in " << text::WideToUtf8(c.working_dir);
  }
}

TEST_F(ProcessTest, FindsProcessesByFullNameWithoutCase) {
  // Longer than the 15 characters of the kernel's task name.
  const std::string name = "PlaynookEmulatorProbe" + std::to_string(getpid()) + ".exe";
  std::wstring exe = InstallProbe(name);
  StartOptions options;
  options.extra_env = {"PN_PROBE_SLEEP_MS=60000"};
  StartResult a = StartProcess(exe, L"", options);
  StartResult b = StartProcess(exe, L"", options);
  ASSERT_TRUE(a.process && b.process);

  std::wstring lower = text::ToLower(text::Utf8ToWide(name));
  std::vector<uint32_t> found;
  // Polls every 2 ms until both children show up under the new name, since a start may return
  // before the child has replaced its image.
  test_support::WaitFor([&] { return (found = FindProcessesByName(lower)).size() >= 2; },  // both have exec'd
                        Patience(milliseconds(5000)), milliseconds(2));
  std::vector<uint32_t> want = {a.process->pid(), b.process->pid()};
  std::sort(want.begin(), want.end());
  // The result must hold exactly the two pids, in ascending order.
  EXPECT_EQ(found, want);
  EXPECT_TRUE(FindProcessesByName(L"").empty());
  // The first 15 characters, which is all a task name would hold, match nothing, and neither does
  // an empty name.
  EXPECT_TRUE(FindProcessesByName(text::Utf8ToWide(name.substr(0, 15))).empty());

  // Another handle on a running process, opened by id.
  std::optional<Process> opened = Process::Open(a.process->pid());
  ASSERT_TRUE(opened);
  // This handle was opened by id rather than from a start, so it is not marked as a child.
  EXPECT_FALSE(opened->is_child());
  EXPECT_EQ(opened->Wait(milliseconds(20)), kStillActive);
  EXPECT_TRUE(TerminateProcessById(a.process->pid()));
  // A kill by id is seen through the separately opened handle, whose wait then returns an exit
  // code.
  EXPECT_NE(opened->Wait(Patience(milliseconds(10000))), kStillActive);
  EXPECT_FALSE(opened->IsRunning());
  // The handle from the start still waits on the killed child, so it does not linger unreaped.
  a.process->Wait(std::nullopt);
  b.process->Terminate(0);
  b.process->Wait(std::nullopt);
  // Once both probes are gone, no process of that name remains.
  EXPECT_TRUE(FindProcessesByName(lower).empty());
  // Pid 0 opens nothing.
  EXPECT_FALSE(Process::Open(0));
}

// The process list is the machine's: a process belongs to the machine root its environment named
// at its start, however that root is spelt; a program of the same name on another machine root
// (another test, another checkout) is not seen.
TEST_F(ProcessTest, SeesOnlyTheProcessesOfItsOwnMachine) {
  std::wstring exe = InstallProbe("Playnook.exe");
  const fs::path root = machine_.root();
  test_support::TempDir other;
  fs::create_directories(temp_.path() / "xdg");
  // Links at the default machine-root spot under the XDG data folder and under HOME both point at
  // this root, so a child whose root comes from either default lands on this machine.
  fs::create_directory_symlink(root, temp_.path() / "xdg" / "playnook-machine");
  fs::create_directories(temp_.path() / "home" / ".local" / "share");
  fs::create_directory_symlink(root, temp_.path() / "home" / ".local" / "share" / "playnook-machine");
  // A third link lets a case name the root through a symlink.
  fs::create_directory_symlink(root, temp_.path() / "link");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::wstring working_dir;
    bool seen;
  };
  const std::string xdg = "XDG_DATA_HOME=" + (temp_.path() / "xdg").string();
  const std::string home = "HOME=" + (temp_.path() / "home").string();
  // With PLAYNOOK_MACHINE empty, the root falls back to XDG_DATA_HOME and, when that is empty too,
  // to HOME. The relative case runs from C:\, which is root/drive_c, so .. resolves to the root
  // itself.
  const std::vector<Case> cases = {
      {"inherited root", {}, L"", true},
      {"another root", {"PLAYNOOK_MACHINE=" + other.path().string()}, L"", false},
      {"root with a trailing slash", {"PLAYNOOK_MACHINE=" + root.string() + "/"}, L"", true},
      {"root through a link", {"PLAYNOOK_MACHINE=" + (temp_.path() / "link").string()}, L"", true},
      {"root relative to the working folder", {"PLAYNOOK_MACHINE=.."}, L"C:\\", true},
      {"default root of XDG_DATA_HOME", {"PLAYNOOK_MACHINE=", xdg}, L"", true},
      {"default root of HOME", {"PLAYNOOK_MACHINE=", "XDG_DATA_HOME=", home}, L"", true},
      {"default root of another home", {"PLAYNOOK_MACHINE=", "XDG_DATA_HOME=", "HOME=" + other.path().string()}, L"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = temp_.path() / (std::string(c.name) + ".json");
    StartOptions options;
    options.extra_env = c.env;
    options.extra_env.push_back(OutEnv(out));
    options.extra_env.push_back("PN_PROBE_SLEEP_MS=60000");
    options.working_dir = c.working_dir;
    StartResult started = StartProcess(exe, L"", options);
    ASSERT_TRUE(started.process);
    // Waiting for the record means the probe has exec'd and is running before the lookup.
    ASSERT_TRUE(probe::ReadRecord(out)) << "the probe did not start";
    const uint32_t pid = started.process->pid();
    // The upper-case name is matched without case against the installed file name.
    const std::vector<uint32_t> found = FindProcessesByName(L"PLAYNOOK.EXE");
    // A probe on this machine is found exactly once, and one on another root not at all.
    EXPECT_EQ(std::count(found.begin(), found.end(), pid), c.seen ? 1 : 0);
    const std::vector<ProcessEntry> all = ListProcesses();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == pid; }),
              c.seen ? 1 : 0);
    // This process is always on its own machine, whatever its environment said at its start.
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const ProcessEntry& e) { return e.pid == CurrentProcessId(); }));
    // Each probe is ended and reaped before the next case, so its pid cannot show up in a later
    // lookup.
    started.process->Terminate(0);
    started.process->Wait(std::nullopt);
  }
}

// A harness's program started to end with its parent does not outlive a killed parent; an
// ordinary child does (as the store the installer starts must).
TEST_F(ProcessTest, ChildBoundToItsParentEndsWhenTheParentIsKilled) {
  std::wstring exe = InstallProbe("peer.exe");
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound" : "ordinary");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A middle process starts the probe and sends its pid through the pipe. Killing the middle
    // stands in for the parent being killed, and the probe is its grandchild here.
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      ::close(fds[0]);
      StartOptions options;
      options.extra_env = {"PN_PROBE_SLEEP_MS=60000"};
      options.end_with_parent = bound;
      StartResult r = StartProcess(exe, L"", options);
      // A pid of 0 tells the waiting side that the start failed.
      const uint32_t pid = r.process ? r.process->pid() : 0;
      (void)!::write(fds[1], &pid, sizeof(pid));
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    uint32_t child = 0;
    // The read blocks until the middle has started the probe and written its pid.
    ASSERT_EQ(::read(fds[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    ::close(fds[0]);
    ASSERT_NE(child, 0u);
    // Opened by id so the probe can still be waited on after its real parent is gone.
    std::optional<Process> opened = Process::Open(child);
    ASSERT_TRUE(opened);
    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);
    // A bound child gets up to 10 s to end. An ordinary one only has to stay alive for 300 ms to
    // show it outlived its parent.
    const uint32_t code = opened->Wait(bound ? Patience(milliseconds(10000)) : milliseconds(300));
    EXPECT_EQ(code == kStillActive, !bound);
    // A child that survived is ended here so it does not sleep on for the full 60 s.
    if (code == kStillActive) TerminateProcessById(child);
  }
}

TEST_F(ProcessTest, ShellOpenStartsProgramsAndHandsOtherTargetsToXdgOpen) {
  // A fake xdg-open on PATH records what it was given.
  fs::path bin = temp_.path() / "bin";
  probe::CopyProbe(bin, "xdg-open");
  // PATH holds only the fake, so the xdg-open lookup finds it and nothing else.
  ScopedEnv path("PATH", bin.c_str());
  fs::path out = temp_.path() / "rec.json";
  StartOptions options;
  options.extra_env = {OutEnv(out)};

  // A URL goes to xdg-open as its only argument; the given parameters are dropped.
  StartResult url = ShellOpen(L"https://example.com/user_pact.html?a=1&b=2", L"--ignored", options);
  ASSERT_TRUE(url.process) << url.error;
  url.process->Wait(Patience(milliseconds(10000)));
  auto rec = probe::ReadRecord(out);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["argv"], nlohmann::json::array({"https://example.com/user_pact.html?a=1&b=2"}));
  fs::remove(out);

  fs::path doc = machine::ToNativePath(L"C:\\Docs\\readme.txt");
  fs::create_directories(doc.parent_path());
  std::ofstream(doc) << "x";
  // A document is handed over by its native path, as the record of the next lines checks.
  StartResult file = ShellOpen(L"C:\\Docs\\readme.txt", L"", options);
  ASSERT_TRUE(file.process);
  file.process->Wait(Patience(milliseconds(10000)));
  rec = probe::ReadRecord(out);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["argv"], nlohmann::json::array({doc.string()}));
  fs::remove(out);

  std::wstring exe = InstallProbe("Tool.exe");
  // An installed program is started directly, with its parameters split into words.
  StartResult prog = ShellOpen(exe, L"--x \"1 2\"", options);
  ASSERT_TRUE(prog.process);
  prog.process->Wait(Patience(milliseconds(10000)));
  rec = probe::ReadRecord(out);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["argv"], nlohmann::json::array({"--x", "1 2"}));

  // A program that lost its execute bits is still a program, not a document.
  fs::path bare = machine::ToNativePath(L"C:\\Docs\\Setup.exe");
  fs::copy_file(probe::ProbePath(), bare);
  fs::permissions(bare, fs::perms(0644));
  // The file is still seen as a program, so the start fails with access denied instead of being
  // handed to xdg-open.
  StartResult denied = ShellOpen(L"C:\\Docs\\Setup.exe", L"", options);
  EXPECT_FALSE(denied.process);
  EXPECT_EQ(denied.error, kErrorAccessDenied);

  EXPECT_EQ(ShellOpen(L"", L"", options).error, kErrorFileNotFound);
  // A missing target or an empty one gives file-not-found, and nothing is handed to xdg-open.
  EXPECT_EQ(ShellOpen(L"C:\\Docs\\missing.txt", L"", options).error, kErrorFileNotFound);
}

TEST_F(ProcessTest, DeElevatedStartRunsAsInvokingUser) {
  if (!IsElevated()) {
    // Without root there is no user to drop to, so no target is reported.
    EXPECT_FALSE(DeElevationTarget());
    GTEST_SKIP() << "needs root";
  }
  {
    // With neither SUDO_UID nor PKEXEC_UID set, there is no target even as root.
    ScopedEnv sudo("SUDO_UID", nullptr);
    ScopedEnv pk("PKEXEC_UID", nullptr);
    EXPECT_FALSE(DeElevationTarget());
  }
  // A uid of 0 or a non-numeric uid gives no target. SUDO_UID with SUDO_GID gives that user, and
  // PKEXEC_UID is used when SUDO_UID is unset.
  struct TargetCase {
    const char* sudo_uid;
    const char* sudo_gid;
    const char* pkexec_uid;
    std::optional<unsigned> uid;
  } targets[] = {
      {"0", nullptr, nullptr, std::nullopt},
      {"abc", nullptr, nullptr, std::nullopt},
      {"65534", "65534", nullptr, 65534u},
      {nullptr, nullptr, "4321", 4321u},
  };
  for (const auto& t : targets) {
    ScopedEnv a("SUDO_UID", t.sudo_uid), b("SUDO_GID", t.sudo_gid), c("PKEXEC_UID", t.pkexec_uid);
    auto got = DeElevationTarget();
    EXPECT_EQ(got ? std::optional<unsigned>(got->uid) : std::nullopt, t.uid);
  }

  ScopedEnv sudo("SUDO_UID", "65534"), sudo_gid("SUDO_GID", "65534");
  // Folders the dropped child can reach.
  fs::path shared = temp_.path() / "shared";
  fs::create_directories(shared);
  ::chmod(temp_.path().c_str(), 0755);
  ::chmod(shared.c_str(), 0777);
  fs::path exe = probe::CopyProbe(shared, "Restricted.exe");
  fs::path out = shared / "rec.json";
  StartOptions options;
  options.de_elevate = true;
  options.extra_env = {OutEnv(out), "PN_PROBE_EXIT=3"};
  options.working_dir = text::Utf8ToWide(shared.string());
  StartResult r = StartProcess(text::Utf8ToWide(exe.string()), L"--who \"me\"", options);
  ASSERT_TRUE(r.process) << r.error;
  EXPECT_EQ(r.process->Wait(Patience(milliseconds(10000))), 3u);
  auto rec = probe::ReadRecord(out);
  ASSERT_TRUE(rec);
  // The record shows the ids taken from SUDO_UID and SUDO_GID, not root's.
  EXPECT_EQ((*rec)["uid"], 65534);
  EXPECT_EQ((*rec)["gid"], 65534);
  EXPECT_EQ((*rec)["argv"], nlohmann::json::array({"--who", "me"}));

  // A program the dropped user may not run fails with its error, not as root.
  fs::path locked = temp_.path() / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0700);
  fs::path hidden = probe::CopyProbe(locked, "Hidden.exe");
  StartResult denied = StartProcess(text::Utf8ToWide(hidden.string()), L"", options);
  EXPECT_FALSE(denied.process);
  // Permission is judged as the dropped user, so the start fails with access denied instead of
  // running as root.
  EXPECT_EQ(denied.error, kErrorAccessDenied);
}

TEST_F(ProcessTest, OwnExecutablePath) {
  fs::path native = CurrentExeNativePath();
  // The native path is the target of /proc/self/exe.
  EXPECT_EQ(native, fs::read_symlink("/proc/self/exe"));
  // No drive of this machine covers the program's folder, so its Windows form is just the native
  // path text.
  EXPECT_EQ(CurrentExePath(), text::Utf8ToWide(native.string()));  // no drive maps to it
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
  {
    test_support::ScopedMachine mapped("C=" + (machine_.root() / "c").string() + ";E=" +
                                       native.parent_path().string());
    EXPECT_EQ(CurrentExePath(), L"E:\\" + text::Utf8ToWide(native.filename().string()));
  }
}

// The file mapped at `address` as /proc/self/maps tells it; empty when none is.
fs::path MappedFileOf(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // Each maps line holds a hex start-end range, perms, offset, device, inode and an optional path.
  // The range includes its start and excludes its end.
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const std::uintptr_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const std::uintptr_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    // Anonymous mappings have no path or a bracketed name such as [heap], and the leading-slash
    // check turns both into an empty result.
    if (at >= from && at < to) return path.starts_with("/") ? fs::path(path) : fs::path();
  }
  return {};
}

TEST(ModulePathTest, NamesTheFileThatHoldsTheAddress) {
  // Loading libm provides a shared-library address to look up.
  void* libm = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(libm, nullptr) << ::dlerror();
  static const int kInProgram = 0;
  const auto on_heap = std::make_unique<int>(0);
  int on_stack = 0;
  const struct {
    const char* what;
    const void* address;
    bool in_a_file;
  } cases[] = {
      {"a constant of the program", &kInProgram, true},
      {"a function of the program", reinterpret_cast<const void*>(&CurrentExeNativePath), true},
      {"a function of a loaded library", ::dlsym(libm, "cos"), true},
      {"the heap", on_heap.get(), false},
      {"the stack", &on_stack, false},
      {"no address", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path module = ModulePathOf(c.address);
    if (!c.in_a_file) {
      EXPECT_TRUE(module.empty()) << module;
      continue;
    }
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(module.is_absolute()) << module;
    // ModulePathOf must name the same file the kernel's maps show for that address.
    EXPECT_TRUE(fs::equivalent(module, MappedFileOf(c.address))) << module;
  }
  // A constant of the program lies in the executable itself.
  EXPECT_EQ(ModulePathOf(&kInProgram), CurrentExeNativePath());
}

TEST(ProcessTimesTest, CountsCpuInWindowsUnits) {
  auto sys0 = GetSystemTimes();
  auto self0 = GetProcessTimes(getpid());
  ASSERT_TRUE(sys0 && self0);
  // As on Windows, system kernel time includes idle time, so it is never below it.
  EXPECT_GE(sys0->kernel, sys0->idle);
  test_support::SpinCpu(milliseconds(60));  // processor time, which a loaded machine may hold back
  auto sys1 = GetSystemTimes();
  auto self1 = GetProcessTimes(getpid());
  ASSERT_TRUE(sys1 && self1);
  // The processor time this process used during the spin, kernel plus user.
  uint64_t own = (self1->kernel + self1->user) - (self0->kernel + self0->user);
  uint64_t all = (sys1->kernel + sys1->user) - (sys0->kernel + sys0->user);
  // 20 ms in 100 ns units is 20,000,000 / 100 = 200,000.
  EXPECT_GE(own, 200'000u);  // at least 20 ms of the 60 ms spin, in 100 ns units
  // The machine-wide total includes this process's own share.
  EXPECT_GE(all, own);
  // Pid 0 has no process times.
  EXPECT_FALSE(GetProcessTimes(0));
  EXPECT_GT(TickCount64(), 0u);
}

}  // namespace
}  // namespace platform::process
