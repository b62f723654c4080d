// The zenity folder dialog: fork, drop to the invoking user, exec by argument vector, read the
// chosen folder from a pipe.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/crash/alt_stack.h"
#include "platform/machine/machine.h"
#include "platform/process/elevation.h"
#include "platform/text/text.h"
#include "platform/ui_kit/folder_picker.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/kit_internal.h"

namespace ui {
namespace {

struct Answer {
  bool ok = false;
  std::string out;
};

// Runs the dialog; its standard output when it exits with 0.
Answer RunDialog(const std::vector<std::string>& args) {
  Answer answer;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return answer;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::optional<platform::process::InvokingUser> user = platform::process::DeElevationTarget();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    ::dup2(fds[1], STDOUT_FILENO);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) _exit(126);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return answer;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (answer.out.size() < (1u << 16)) answer.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  answer.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return answer;
}

}  // namespace

std::optional<std::wstring> ZenityFolderPicker::PickFolder(Window* owner, std::wstring_view title) {
  std::vector<std::string> args{program_, "--file-selection", "--directory"};
  if (!title.empty()) args.push_back("--title=" + platform::text::WideToUtf8(title));
  Answer answer;
  if (IsUiThread()) {
    // The dialog runs beside the loop, as a modal dialog would.
    std::atomic<bool> done{false};
    if (owner) KitAccess::SetDisabled(owner, +1);
    std::thread runner([&] {
      const platform::crash::AltStack alt_stack;  // the crash handler reports an overflow here
      answer = RunDialog(args);
      done = true;
      PostTask([] {});
    });
    RunLoopUntil([&] { return done.load(); });
    runner.join();
    if (owner && !owner->IsClosed()) KitAccess::SetDisabled(owner, -1);
  } else {
    answer = RunDialog(args);
  }
  if (!answer.ok) return std::nullopt;
  std::string path = answer.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty() || path.front() != '/') return std::nullopt;
  return platform::machine::ToWindowsPath(path);
}

}  // namespace ui
