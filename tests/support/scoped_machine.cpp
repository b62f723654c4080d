#include "tests/support/scoped_machine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/shm/shared_memory.h"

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

// How long a program the test killed may take to let go of the machine's objects: its files are
// closed only once it has ended.
constexpr std::chrono::seconds kHoldersEndBound(10);

// Whether this process holds the shared-memory object `name` (an open descriptor on it).
bool HeldHere(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path object = "/dev/shm/" + name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path(), link_error) == object) return true;
  }
  return false;
}

// Leaves /dev/shm as the machine found it. A shared-memory object stays there when its last
// holder was killed (Linux keeps it until a restart), so what no process holds any more goes.
// What this process still holds of the machine (its messaging keeps a connection counter for
// the machine it last used, and a test process may end without closing it) loses its name: the
// machine has ended, and the holder's mapping stays valid. An object that another process still
// holds past the bound belongs to a program of the test that still runs (and that leaves it
// behind once killed): the test fails, naming it, and the name goes too.
void EndSharedObjects() {
  const auto end = std::chrono::steady_clock::now() + kHoldersEndBound;
  std::vector<std::string> others;
  while (true) {
    platform::shm::RemoveUnheldObjects();
    others.clear();
    for (std::string& name : platform::shm::ListMachineObjects()) {
      if (HeldHere(name)) {
        ::shm_unlink(("/" + name).c_str());
      } else {
        others.push_back(std::move(name));
      }
    }
    if (others.empty() || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (others.empty()) return;
  std::string names;
  for (const std::string& name : others) {
    names += "\n  " + name;
    ::shm_unlink(("/" + name).c_str());
  }
  ADD_FAILURE() << "shared-memory objects of the machine " << platform::machine::MachineRoot().string()
                << " are still held by another process when it ends (a program of the test still runs):" << names;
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
  EndSharedObjects();  // while the machine is still this one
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
