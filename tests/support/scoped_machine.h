// A fresh machine root in a temporary folder for one test; restores the environment after. Its
// end leaves /dev/shm as the machine found it: the shared-memory objects of the machine that no
// process holds any more (what a program the test killed left) are removed, and the test fails
// when another process still holds objects of the machine then (a program it started still runs).
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

class ScopedMachine {
 public:
  // drives: optional PLAYNOOK_DRIVES value; empty keeps the default map.
  explicit ScopedMachine(const std::string& drives = "");
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string old_machine_, old_drives_;
  bool had_machine_ = false, had_drives_ = false;
};

// A unique empty temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder holding the running test binary (peers are built next to it).
std::filesystem::path BinaryDir();

}  // namespace test_support
