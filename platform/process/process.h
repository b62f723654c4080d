// Child processes: start by Windows path and parameter string (never through a shell),
// wait with a time-out, exit codes, termination.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// Exit code reported while a process still runs (STILL_ACTIVE).
inline constexpr uint32_t kStillActive = 259;

// Windows error codes the start functions report.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorDirectory = 267;

// A process: a child this process started, or another process opened by id. Holds a pidfd,
// so it never confuses a recycled process id. Closing it neither kills nor waits for it.
class Process {
 public:
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  uint32_t pid() const { return pid_; }
  bool is_child() const { return child_; }

  // Waits up to `timeout` (nullopt: for ever) and returns the exit code, kStillActive when
  // the process still runs. For a process that is not our child, the code is unknown
  // after it ended: 0 is returned.
  uint32_t Wait(std::optional<std::chrono::milliseconds> timeout);

  // True while the process runs.
  bool IsRunning();

  // Exit code once ended and known (children only).
  std::optional<uint32_t> ExitCode() const { return exit_code_; }

  // Kills the process (SIGKILL); a later Wait of a child reports `exit_code`.
  bool Terminate(uint32_t exit_code);

  // Opens a running process by id; nullopt when it does not exist or cannot be opened.
  static std::optional<Process> Open(uint32_t pid);

 private:
  friend struct ProcessAccess;
  Process(uint32_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
  void Close();
  bool Reap(bool block);

  uint32_t pid_ = 0;
  int pidfd_ = -1;
  bool child_ = false;
  bool reaped_ = false;
  std::optional<uint32_t> exit_code_;
  std::optional<uint32_t> terminate_code_;
};

struct StartOptions {
  // Working folder as a Windows path ("C:\\..."); empty keeps the caller's.
  std::wstring working_dir;
  // When the process is root, run the child as the invoking user (DeElevationTarget).
  bool de_elevate = false;
  // Extra environment entries ("NAME=value") on top of the caller's environment.
  std::vector<std::string> extra_env;
  // The child is killed when the thread that started it ends (with its process, however that
  // ends): for test harnesses, whose programs must not outlive a killed test.
  bool end_with_parent = false;
};

struct StartResult {
  std::optional<Process> process;  // set on success
  uint32_t error = 0;              // a Windows error code on failure, 0 on success
};

// Starts `program` (a Windows path "C:\\...", or an absolute native path "/...") with
// arguments split from `parameters` by SplitParameters. argv[0] is the program path.
StartResult StartProcess(std::wstring_view program, std::wstring_view parameters,
                         const StartOptions& options = {});

// Same with an argument vector (without argv[0]).
StartResult StartProcessArgv(std::wstring_view program, const std::vector<std::wstring>& args,
                             const StartOptions& options = {});

// The shell's "open" verb: an executable file (or any "*.exe") is started with `parameters`;
// a URL ("scheme:...") or another existing file is handed to xdg-open by argument vector.
StartResult ShellOpen(std::wstring_view file_or_url, std::wstring_view parameters,
                      const StartOptions& options = {});

// Kills the process with that id (SIGKILL). False when it does not exist or may not be.
bool TerminateProcessById(uint32_t pid);

// The running executable: its native path, and its Windows path when a drive maps to it
// (else the native path text).
std::filesystem::path CurrentExeNativePath();
std::wstring CurrentExePath();
uint32_t CurrentProcessId();
// The kernel's id of the calling thread (what Windows calls the thread id).
uint32_t CurrentThreadId();

// Native path of the executable or shared library that holds `address`; empty when unknown.
std::filesystem::path ModulePathOf(const void* address);

}  // namespace platform::process
