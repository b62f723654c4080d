#include "tests/support/scoped_machine.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/machine/machine.h"

namespace test_support {
namespace {

std::filesystem::path MakeTemp(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void SaveEnv(const char* name, std::string* value, bool* had) {
  const char* v = std::getenv(name);
  *had = v != nullptr;
  if (v) *value = v;
}

void RestoreEnv(const char* name, const std::string& value, bool had) {
  if (had) setenv(name, value.c_str(), 1);
  else unsetenv(name);
}

}  // namespace

ScopedMachine::ScopedMachine(const std::string& drives) {
  SaveEnv("PLAYNOOK_MACHINE", &old_machine_, &had_machine_);
  SaveEnv("PLAYNOOK_DRIVES", &old_drives_, &had_drives_);
  root_ = MakeTemp("pn-machine-");
  setenv("PLAYNOOK_MACHINE", root_.c_str(), 1);
  if (drives.empty()) unsetenv("PLAYNOOK_DRIVES");
  else setenv("PLAYNOOK_DRIVES", drives.c_str(), 1);
  platform::machine::ResetMachineForTesting();
  platform::machine::Drives();  // lay out the machine root and its drive folders now
}

ScopedMachine::~ScopedMachine() {
  RestoreEnv("PLAYNOOK_MACHINE", old_machine_, had_machine_);
  RestoreEnv("PLAYNOOK_DRIVES", old_drives_, had_drives_);
  platform::machine::ResetMachineForTesting();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

TempDir::TempDir() : path_(MakeTemp("pn-tmp-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path BinaryDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

}  // namespace test_support
