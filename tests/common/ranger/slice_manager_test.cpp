/*
 * Checks how SliceManager turns a file size, a slice policy and range support into byte ranges,
 * how it prints its slices and lays out its index file, and the path and MD5 helpers of file_util.
 * Each manager gets an Options that points into a temporary folder and a size from setFileSize,
 * and is then asked for makeSlices or updateIndexFile. The plan and dump tests call release when
 * done. The index test plants links where the index will go and checks that the file they point at
 * stays as it was.
 */
#include "src/common/ranger/slice_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/ranger/file_util.h"
#include "tests/common/ranger/ranger_test_util.h"

namespace ranger {
namespace {

// One planning case: the size handed to setFileSize, whether the server takes ranges, the policy
// number with its value, and the inclusive ranges expected in order.
struct PlanCase {
  const char* name;
  int64_t size;
  bool accept_ranges;
  int32_t policy;
  int64_t value;
  std::vector<std::pair<int64_t, int64_t>> expected;  // begin, end
};

TEST(SliceManagerTest, PlanTable) {
  // Policy 0 keeps up to 15 MiB (15728640) in one slice; one byte more gives 10 MiB slices with
  // the remainder in the last. Policy 2 splits into a count: 10 bytes in 3 gives 3, 3 and 4 bytes,
  // the last taking the rest. Policy 1 cuts fixed sizes: 4, 4 and 2. A count above the size, a
  // zero value or an unknown policy plans nothing yet still succeeds, and refused ranges or an
  // unknown size give one open-ended slice (0, -1).
  const PlanCase cases[] = {
      {"auto at 15 MiB", 15728640, true, 0, 0, {{0, 15728639}}},
      {"auto past 15 MiB", 15728641, true, 0, 0, {{0, 10485759}, {10485760, 15728640}}},
      {"auto 25 MiB", 26214400, true, 0, 0, {{0, 10485759}, {10485760, 20971519}, {20971520, 26214399}}},
      {"count 3 of 10", 10, true, 2, 3, {{0, 2}, {3, 5}, {6, 9}}},
      {"count 11 of 10", 10, true, 2, 11, {}},
      {"count 0", 10, true, 2, 0, {}},
      {"size 4 of 10", 10, true, 1, 4, {{0, 3}, {4, 7}, {8, 9}}},
      {"size 0", 10, true, 1, 0, {}},
      {"unknown policy", 10, true, 7, 1, {}},
      {"ranges refused", 10, false, 0, 0, {{0, -1}}},
      {"size unknown", -1, true, 0, 0, {{0, -1}}},
  };
  test_support::TempDir dir;
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = std::make_shared<Options>();
    options->target_file_path = (dir.path() / "plan.bin").string();
    options->slice_policy = c.policy;
    options->slice_policy_value = c.value;
    // Each case gets a fresh manager on the same plan.bin target, so the previous case's release
    // must come first.
    auto manager = std::make_shared<SliceManager>(options, "");
    manager->setFileSize(c.size);
    ASSERT_EQ(manager->makeSlices(c.accept_ranges), SUCCESSED);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& slice : manager->slices()) got.emplace_back(slice->begin(), slice->end());
    EXPECT_EQ(got, c.expected);
    if (!got.empty()) {
      // The open-ended slice is numbered 0; planned slices count from 1.
      EXPECT_EQ(manager->slices().front()->index(), c.expected.front().second < 0 ? 0 : 1);
    }
    // The temporary file has its full size at once.
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(manager->tmpFilePath())), std::max<int64_t>(c.size, 0));
    // Called before the next case reuses plan.bin.
    manager->release();
  }
}

// With policy 2 and value 2, 200 bytes split into two 100-byte slices.
TEST(SliceManagerTest, DumpAndIndexFileLayout) {
  test_support::TempDir dir;
  auto options = std::make_shared<Options>();
  options->target_file_path = (dir.path() / "x.bin").string();
  options->url = "http://127.0.0.1:1/x.bin";
  options->slice_policy = 2;
  options->slice_policy_value = 2;
  std::vector<std::string> texts;
  options->verbose_functor = [&](const std::string& text) { texts.push_back(text); };
  auto manager = std::make_shared<SliceManager>(options, "");
  manager->setFileSize(200);
  ASSERT_EQ(manager->makeSlices(true), SUCCESSED);
  ASSERT_FALSE(texts.empty());
  // The last verbose text lists every slice as index, inclusive range and length, each on a line
  // ending in CRLF.
  EXPECT_EQ(texts.back(), "<1> [0~99] (100), Disk: 0, Buffer: 0\r\n<2> [100~199] (100), Disk: 0, Buffer: 0\r\n");
  ASSERT_TRUE(manager->updateIndexFile());
  EXPECT_EQ(manager->indexFilePath(), options->target_file_path + ".rgindex");
  std::string index = test_support::ReadFile(manager->indexFilePath());
  ASSERT_GT(index.size(), kIndexFileTagSize);
  // The 29-character tag comes first, and the JSON document starts right after it.
  EXPECT_EQ(index.substr(0, 29), "RANGER:SLICED-FILE-FETCH(2.0)");
  auto json = nlohmann::json::parse(index.substr(29));
  EXPECT_EQ(json["file_size"], 200);
  EXPECT_EQ(json["target_tmp_file_path"], options->target_file_path + ".ranger");
  EXPECT_EQ(json["slices"][1]["begin"], 100);
  EXPECT_EQ(json["slices"][1]["end"], 199);
  EXPECT_EQ(json["slices"][1]["index"], 2);
  EXPECT_EQ(json["url"], options->url);
  // Compact, with keys in alphabetical order.
  EXPECT_EQ(index.find(' '), std::string::npos);
  EXPECT_LT(index.find("\"content_md5\""), index.find("\"file_size\""));
  EXPECT_LT(index.find("\"target_tmp_file_path\""), index.find("\"update_time\""));
  manager->release();
}

// The index file is replaced whole, never written through a link under its name: a symbolic or
// a hard link is replaced, and where the link cannot be replaced the write fails. The link's
// target stays as it was.
TEST(SliceManagerTest, TheIndexIsReplacedNeverWrittenThroughALink) {
  test_support::TempDir dir;
  const std::filesystem::path victim = dir.path() / "victim";
  test_support::WriteFile(victim, "victim");
  // FixedLink gives an empty path where no read-only folder could be made, and the third case is
  // skipped then.
  const ranger_test::FixedLink fixed(dir.path() / "fixed", "x.bin.rgindex", victim);
  struct Case {
    const char* name;
    std::filesystem::path target;  // the download's target; the index is beside it
    std::function<void(const std::filesystem::path& index)> plant;
    bool written;
  };
  const Case cases[] = {
      {"symbolic link", dir.path() / "a.bin",
       [&](const std::filesystem::path& index) { std::filesystem::create_symlink(victim, index); }, true},
      {"hard link", dir.path() / "b.bin",
       [&](const std::filesystem::path& index) { std::filesystem::create_hard_link(victim, index); }, true},
      {"link in a folder that cannot change", dir.path() / "fixed/x.bin", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case with no plant needs the link that FixedLink put there beforehand.
    if (!c.plant && fixed.path().empty()) continue;
    auto options = std::make_shared<Options>();
    options->target_file_path = c.target.string();
    options->url = "http://127.0.0.1:1/x.bin";
    auto manager = std::make_shared<SliceManager>(options, "");
    manager->setFileSize(200);
    // The link is planted after the manager exists, because only the manager knows the index path
    // beside the target.
    if (c.plant) c.plant(manager->indexFilePath());
    EXPECT_EQ(manager->updateIndexFile(), c.written);
    // In every case, written or refused, the link's target keeps its content.
    EXPECT_EQ(test_support::ReadFile(victim), "victim");
    if (c.written) {
      // symlink_status looks at the name itself rather than following it, so a surviving symbolic
      // link would show here.
      EXPECT_EQ(std::filesystem::symlink_status(manager->indexFilePath()).type(), std::filesystem::file_type::regular);
      EXPECT_EQ(test_support::ReadFile(manager->indexFilePath()).substr(0, kIndexFileTagSize), kIndexFileTag);
    }
  }
  if (fixed.path().empty()) GTEST_SKIP() << "no read-only tmpfs here: the link in a folder that cannot change is untried";
}

TEST(FileUtilTest, CheckTargetFilePath) {
  struct Case {
    std::string path;
    bool ok;
  };
  // A path fails when it names a folder (a trailing slash or ".."), when it is empty, or when it
  // holds any of ? | : * " < or a backslash; ".." inside a path is allowed.
  const Case cases[] = {
      {"/tmp/a/b.7z", true}, {"/tmp/a/../c.7z", true}, {"/tmp/a/", false}, {"", false},
      {"/tmp/a?b", false},   {"/tmp/a|b", false},      {"/tmp/a:b", false}, {"/tmp/a*b", false},
      {"/tmp/a\"b", false},  {"/tmp/a<b", false},      {"/tmp/a\\b", false}, {"/tmp/..", false},
  };
  for (const Case& c : cases) {
    std::string full;
    EXPECT_EQ(CheckTargetFilePath(c.path, full), c.ok) << c.path;
  }
  // The second argument receives the normalized full path.
  std::string full;
  ASSERT_TRUE(CheckTargetFilePath("/tmp/a/../c.7z", full));
  EXPECT_EQ(full, "/tmp/c.7z");
}

TEST(FileUtilTest, ContentMd5Forms) {
  // MD5("abc") in hex and in Base64.
  EXPECT_EQ(NormalizeContentMd5("900150983CD24FB0D6963F7D28E17F72"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(NormalizeContentMd5("kAFQmDzST7DWlj99KOF/cg=="), "900150983cd24fb0d6963f7d28e17f72");
  // Input that is neither hex nor Base64 digest text comes back unchanged.
  EXPECT_EQ(NormalizeContentMd5("not-a-digest"), "not-a-digest");
}

}  // namespace
}  // namespace ranger
