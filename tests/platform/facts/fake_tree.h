// A fixture host tree for one test: files written under a temporary folder stand for the host's
// /proc, /sys and /etc while the tree lives.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/fake_host.h"
#include "tests/support/scoped_machine.h"

namespace facts_test {

class FakeTree {
 public:
  FakeTree() : host_(dir_.path()) {}
  const std::filesystem::path& root() const { return dir_.path(); }
  // `rel` is the host path without its leading slash ("proc/meminfo").
  void Write(const std::string& rel, const std::string& text) const;
  void Link(const std::string& rel, const std::string& target_rel) const;
  void Remove(const std::string& rel) const;

 private:
  test_support::TempDir dir_;
  test_support::ScopedFakeHost host_;
};

}  // namespace facts_test
