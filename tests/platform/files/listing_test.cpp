/*
 * Checks the listing, removal and file-information functions on a Tree: a root with nested files
 * and folders, plus two links into a second temporary folder. Listings report links as kLink and
 * never walk into them. ListTree puts each folder right before its contents, with names in the
 * sorted order the expected vectors require. Entry-count, depth and path errors come back through
 * the error_code. Removals delete links rather than what they lead to. Relative turns entries into
 * root-relative paths so a whole listing compares with one vector.
 */
#include "platform/files/listing.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/file_info.h"
#include "platform/files/remove.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
namespace files = platform::files;
using files::EntryType;

namespace {

// root/a/f1, root/a/sub/f2, root/out_link -> outside (a folder with its own file), root/file_link -> outside/kept
struct Tree {
  Tree() {
    fs::create_directories(root.path() / "a/sub");
    std::ofstream(root.path() / "a/f1") << "1";
    std::ofstream(root.path() / "a/sub/f2") << "2";
    fs::create_directories(outside.path() / "inner");
    std::ofstream(outside.path() / "kept") << "k";
    std::ofstream(outside.path() / "inner/kept2") << "k";
    fs::create_directory_symlink(outside.path(), root.path() / "out_link");
    // file_link points at a file and out_link at a folder, so the tests see one link of each
    // target kind.
    fs::create_symlink(outside.path() / "kept", root.path() / "file_link");
  }
  test_support::TempDir root;
  test_support::TempDir outside;
};

std::vector<std::pair<std::string, EntryType>> Relative(const std::vector<files::Entry>& entries, const fs::path& root) {
  std::vector<std::pair<std::string, EntryType>> out;
  // lexically_relative works on the path strings alone, so a link's entry keeps the link's own
  // path, not its target's.
  for (const auto& e : entries) out.emplace_back(e.path.lexically_relative(root).string(), e.type);
  return out;
}

}  // namespace

TEST(Listing, LinksAreListedAsLinksAndNeverEntered) {
  Tree tree;
  std::error_code ec;
  const auto top = files::ListFolder(tree.root.path(), &ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(Relative(top, tree.root.path()),
            (std::vector<std::pair<std::string, EntryType>>{
                {"a", EntryType::kFolder}, {"file_link", EntryType::kLink}, {"out_link", EntryType::kLink}}));
  // Entries also carry their bare name; the first is "a" because of the name order.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].name, "a");

  const auto all = files::ListTree(tree.root.path(), &ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(Relative(all, tree.root.path()),
            (std::vector<std::pair<std::string, EntryType>>{{"a", EntryType::kFolder},
                                                            {"a/f1", EntryType::kFile},
                                                            {"a/sub", EntryType::kFolder},
                                                            {"a/sub/f2", EntryType::kFile},
                                                            {"file_link", EntryType::kLink},
                                                            {"out_link", EntryType::kLink}}));
}

TEST(Listing, ErrorsAreReported) {
  Tree tree;
  std::error_code ec;
  EXPECT_TRUE(files::ListFolder(tree.root.path() / "out_link", &ec).empty());  // the listed folder a link
  // The listed folder given as a link is refused, not listed through to the outside folder.
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(files::ListFolder(tree.root.path() / "missing", &ec).empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(files::ListFolder(tree.root.path() / "a/f1", &ec).empty());
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_TRUE(files::ListTree(L"Q:\\unmapped", &ec).empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  // With a limit of 2 entries the walk stops after two and reports file_too_large, yet still
  // returns the two it gathered.
  EXPECT_EQ(files::ListTree(tree.root.path(), &ec, 2).size(), 2u);
  EXPECT_EQ(ec, std::errc::file_too_large);

  // A folder deeper than the walk goes: left out, or the end of the walk.
  fs::path deep = tree.root.path() / "a/sub";
  // 130 extra levels under a/sub put a folder past the walk's depth limit, and the test expects
  // that error to be too_many_symbolic_link_levels.
  for (int i = 0; i < 130; ++i) deep /= "d";
  fs::create_directories(deep);
  const auto skipped = files::ListTree(tree.root.path(), &ec);
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  // By default the too-deep folder is left out and the walk goes on, so the last entry is still
  // out_link.
  EXPECT_EQ(skipped.back().path, tree.root.path() / "out_link");
  // 1u << 20 is only a high entry limit here, so that the depth error, not the count, is what ends
  // the walk.
  const auto ended = files::ListTree(tree.root.path(), &ec, 1u << 20, files::TreeErrors::kEndTheWalk);
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  ASSERT_FALSE(ended.empty());
  // The last entry returned is a folder of the deep chain, listed before the error stopped the
  // walk.
  EXPECT_EQ(ended.back().type, EntryType::kFolder);
  EXPECT_EQ(ended.size(), skipped.size() - 3) << "a/sub/f2, file_link and out_link come after the error";
}

TEST(Remove, TreesAndFilesAreRemovedWithoutFollowingLinks) {
  Tree tree;
  std::error_code ec;
  EXPECT_TRUE(files::RemoveFile(tree.root.path() / "file_link", &ec));  // the link goes, its target stays
  EXPECT_TRUE(fs::exists(tree.outside.path() / "kept"));
  EXPECT_FALSE(files::RemoveFile(tree.root.path() / "file_link", &ec));  // nothing there any more
  // Nothing to remove gives false with a cleared error: a missing entry is not reported as a
  // failure, unlike RemoveTree, which counts it as success.
  EXPECT_FALSE(ec);
  EXPECT_FALSE(files::RemoveFile(tree.root.path() / "a", &ec));  // a folder with contents
  EXPECT_EQ(ec, std::errc::directory_not_empty);

  EXPECT_TRUE(files::RemoveTree(tree.root.path(), &ec)) << ec.message();
  // symlink_status looks at the name itself, so even a link left at the root would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.root.path())));
  EXPECT_TRUE(fs::exists(tree.outside.path() / "kept"));
  EXPECT_TRUE(fs::exists(tree.outside.path() / "inner/kept2"));
  EXPECT_TRUE(files::RemoveTree(tree.root.path(), &ec));  // nothing left is success
  EXPECT_FALSE(ec);
  fs::create_directory(tree.root.path());  // TempDir removes it

  // A link in the place of the removed tree itself: the link goes, not what it leads to.
  fs::create_directory_symlink(tree.outside.path(), tree.root.path() / "top_link");
  EXPECT_TRUE(files::RemoveTree(tree.root.path() / "top_link", &ec));
  EXPECT_TRUE(fs::exists(tree.outside.path() / "inner/kept2"));
}

TEST(FileInfo, TypesSizesAndLinks) {
  Tree tree;
  // dangling points at a name that is never made, which gives a link whose target type is
  // kNotFound.
  fs::create_symlink(tree.root.path() / "nowhere", tree.root.path() / "dangling");
  struct Case {
    const char* name;
    EntryType type;
    EntryType target;
  } cases[] = {
      {"a", EntryType::kFolder, EntryType::kFolder},
      {"a/f1", EntryType::kFile, EntryType::kFile},
      {"file_link", EntryType::kLink, EntryType::kFile},
      {"out_link", EntryType::kLink, EntryType::kFolder},
      {"dangling", EntryType::kLink, EntryType::kNotFound},
      {"missing", EntryType::kNotFound, EntryType::kNotFound},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(files::TypeOf(tree.root.path() / tc.name), tc.type) << tc.name;
    EXPECT_EQ(files::TypeOfTarget(tree.root.path() / tc.name), tc.target) << tc.name;
  }
  // EntryExists looks at the name itself and Exists at what it leads to, so a dangling link passes
  // one and fails the other.
  EXPECT_TRUE(files::EntryExists(tree.root.path() / "dangling"));
  EXPECT_FALSE(files::Exists(tree.root.path() / "dangling"));
  EXPECT_EQ(files::FileSize(tree.root.path() / "a/f1"), 1u);
  // FileSize of a folder and LinkTarget of a plain file give nothing, not zero or the path itself.
  EXPECT_EQ(files::FileSize(tree.root.path() / "a"), std::nullopt);
  EXPECT_EQ(files::LinkTarget(tree.root.path() / "file_link"), tree.outside.path() / "kept");
  EXPECT_EQ(files::LinkTarget(tree.root.path() / "a/f1"), std::nullopt);
  const std::optional<files::Space> space = files::SpaceOf(tree.root.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GE(space->capacity, space->available);
  EXPECT_GT(space->capacity, 0u);
  EXPECT_FALSE(files::SpaceOf(tree.root.path() / "missing").has_value());
}
