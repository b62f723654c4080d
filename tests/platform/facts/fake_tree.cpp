/*
 * Implements FakeTree's helpers. Each takes a host path without its leading slash and acts under
 * root(), the temporary folder that the tree's ScopedFakeHost makes the host root.
 */
#include "tests/platform/facts/fake_tree.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace facts_test {

void FakeTree::Write(const std::string& rel, const std::string& text) const {
  // A fatal assertion in this helper ends only Write, not the calling test.
  ASSERT_TRUE(test_support::WriteFile(root() / rel, text)) << rel;
}

// Creates the link's parent and the target folder first, so the link always resolves.
// create_directory_symlink throws if rel already exists.
void FakeTree::Link(const std::string& rel, const std::string& target_rel) const {
  fs::create_directories((root() / rel).parent_path());
  fs::create_directories(root() / target_rel);
  fs::create_directory_symlink(root() / target_rel, root() / rel);
}

void FakeTree::Remove(const std::string& rel) const { fs::remove_all(root() / rel); }

}  // namespace facts_test
