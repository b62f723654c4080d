/*
 * Checks the memory facts: meminfo totals, online memory blocks, and private bytes from a
 * process's memory map. Each parser gets text directly. ReadMemoryInfo, OnlineMemoryBlockBytes and
 * ProcessPrivateMemoryBytes read files written into a FakeTree, and the last one is also run on
 * this process's real map.
 */
#include "platform/facts/memory.h"

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/facts/fake_tree.h"

namespace {

constexpr char kMeminfo[] =
    "MemTotal:       24682156 kB\n"
    "MemFree:        10886080 kB\n"
    "MemAvailable:   17362540 kB\n"
    "Buffers:           71336 kB\n"
    "Cached:          6455896 kB\n"
    "SwapCached:            0 kB\n"
    "HugePages_Total:       0\n"
    "HugePages_Free:        0\n"
    "Hugepagesize:       2048 kB\n"
    "DirectMap1G:    20971520 kB\n";

TEST(Meminfo, TotalAndAvailable) {
  using Bytes = std::optional<std::uint64_t>;
  // Values are in kB and are shifted left by 10 into bytes. 18014398509481983 is 2^54 - 1, and
  // shifted it gives 2^64 - 1024, the largest that fits. One more would give 2^64, so that value
  // is rejected rather than wrapped.
  struct Case {
    const char* what;
    std::string text;
    Bytes total, available;
  } cases[] = {
      {"a real file", kMeminfo, 24682156ull << 10, 17362540ull << 10},
      {"no available line (before 3.14)", "MemTotal: 1024 kB\nMemFree: 5 kB\n", 1u << 20, std::nullopt},
      {"a tab and no line break", "MemAvailable:\t1048575 kB", std::nullopt, 1048575ull << 10},
      {"a key that only ends like one", "XMemAvailable: 2097152 kB\nMemAvailable: 1048576 kB\n", std::nullopt,
       1ull << 30},
      {"a malformed line is passed over", "MemAvailable: none\nMemAvailable: 3145728 kB\n", std::nullopt,
       3145728ull << 10},
      {"the first well-formed line counts", "MemTotal: 1 kB\nMemTotal: 2 kB\n", 1024, std::nullopt},
      {"zero", "MemTotal: 0 kB\n", 0, std::nullopt},
      {"too large for bytes", "MemTotal: 18014398509481984 kB\n", std::nullopt, std::nullopt},
      {"too large for a number", "MemTotal: 99999999999999999999999 kB\n", std::nullopt, std::nullopt},
      {"largest that fits", "MemTotal: 18014398509481983 kB\n", 18014398509481983ull << 10, std::nullopt},
      {"negative", "MemTotal: -5 kB\n", std::nullopt, std::nullopt},
      {"no colon", "MemTotal 5 kB\n", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::facts::MemoryInfo info = platform::facts::ParseMeminfo(c.text);
    EXPECT_EQ(info.total_bytes, c.total);
    EXPECT_EQ(info.available_bytes, c.available);
  }
}

TEST(Meminfo, ReadFromTheHostTreeWithinItsBound) {
  facts_test::FakeTree tree;
  EXPECT_FALSE(platform::facts::ReadMemoryInfo().total_bytes);  // no file
  tree.Write("proc/meminfo", kMeminfo);
  EXPECT_EQ(platform::facts::ReadMemoryInfo().available_bytes, 17362540ull << 10);

  // 64 KiB are read: a line the bound cuts is not read as a shorter number, a line after it not at all.
  std::string padded = "MemTotal: 2048 kB\n";
  while (padded.size() < 64 * 1024 - 20) padded += "Padding:     1 kB\n";
  // The line break lands at byte 65516, so the MemAvailable digits begin at 65533. Only "173"
  // falls inside the 65536-byte bound. The two asserts below pin this layout, and the parser must
  // reject the cut line instead of reading 173 kB.
  padded.resize(64 * 1024 - 20, ' ');
  padded += "\nMemAvailable:   17362540 kB\n";
  ASSERT_LT(padded.find("MemAvailable"), 64u * 1024);
  ASSERT_GT(padded.find("17362540") + 8, 64u * 1024);
  tree.Write("proc/meminfo", padded);
  platform::facts::MemoryInfo info = platform::facts::ReadMemoryInfo();
  EXPECT_EQ(info.total_bytes, 2048u << 10);
  EXPECT_FALSE(info.available_bytes);
  // A 1 MiB line with no break puts MemTotal entirely past the bound.
  tree.Write("proc/meminfo", std::string(1 << 20, 'x') + "\nMemTotal: 2048 kB\n");
  EXPECT_FALSE(platform::facts::ReadMemoryInfo().total_bytes);
}

TEST(MemoryBlocks, OnlineBlocksTimesTheBlockSize) {
  facts_test::FakeTree tree;
  EXPECT_FALSE(platform::facts::OnlineMemoryBlockBytes());
  // With the size file present but no memoryN folders, the result is still nothing.
  tree.Write("sys/devices/system/memory/block_size_bytes", "8000000\n");  // 128 MiB, in hex
  EXPECT_FALSE(platform::facts::OnlineMemoryBlockBytes());                // no blocks
  for (int i = 0; i < 10; ++i) {
    tree.Write("sys/devices/system/memory/memory" + std::to_string(i) + "/state", i == 3 ? "offline\n" : "online\n");
  }
  tree.Write("sys/devices/system/memory/memory10/phys_index", "0000000a\n");  // no state: counts
  tree.Write("sys/devices/system/memory/memory_tiers/state", "online\n");      // not a block
  tree.Write("sys/devices/system/memory/auto_online_blocks", "online\n");
  // memory0 to memory9 give nine online blocks, with memory3 offline. memory10, which has no state
  // file, adds a tenth. memory_tiers and auto_online_blocks are not numbered blocks, so 10 × 128
  // MiB.
  EXPECT_EQ(platform::facts::OnlineMemoryBlockBytes(), 10ull * (128u << 20));

  // The size is bare hex with blanks allowed. 0x80000000 is 2^31, giving 10 << 31. A "0x" prefix,
  // zero, non-hex text and an empty file all give nothing, as does a product that overflows 64
  // bits.
  struct Case {
    const char* block_size;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"80000000\n", 10ull << 31},
      {"  8000000  \n", 10ull * (128u << 20)},
      {"0\n", std::nullopt},
      {"0x8000000\n", std::nullopt},
      {"zz\n", std::nullopt},
      {"ffffffffffffffff\n", std::nullopt},  // the product does not fit
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_size);
    tree.Write("sys/devices/system/memory/block_size_bytes", c.block_size);
    EXPECT_EQ(platform::facts::OnlineMemoryBlockBytes(), c.bytes);
  }
}

// The cases require that only private mappings count, by end minus start. A mapping with no
// access, a shared one, or a file-backed one that is not writable counts 0. An anonymous read-only
// mapping does count. A malformed line counts 0.
TEST(ProcessMemory, PrivateBytesOfTheMemoryMap) {
  struct Case {
    const char* what;
    const char* line;
    std::uint64_t bytes;
  } cases[] = {
      {"image code", "00400000-00401000 r-xp 00000000 08:01 123 /usr/bin/app", 0},
      {"image data", "00600000-00602000 rw-p 00000000 08:01 123 /usr/bin/app", 0x2000},
      {"heap", "01000000-01010000 rw-p 00000000 00:00 0 [heap]", 0x10000},
      {"reserved only", "7f000000-7f100000 ---p 00000000 00:00 0", 0},
      {"anonymous read-only", "7f200000-7f201000 r--p 00000000 00:00 0", 0x1000},
      {"shared", "7f300000-7f400000 rw-s 00000000 00:05 77 /dev/shm/x", 0},
      {"stack, wide columns", "7ffd0000-7ffd2000 rw-p 00000000 00:00 0                          [stack]", 0x2000},
      {"range not hex", "zzzz-7ffd2000 rw-p 00000000 00:00 0", 0},
      {"range wider than 64 bits", "1ffffffffffffffff-2ffffffffffffffff rw-p 00000000 00:00 0", 0},
      {"end before start", "7ffd2000-7ffd0000 rw-p 00000000 00:00 0", 0},
      {"no dash", "7ffd0000 rw-p 00000000 00:00 0", 0},
      {"short permissions", "7ffd0000-7ffd2000 rw 00000000 00:00 0", 0},
      {"no inode", "7ffd0000-7ffd2000 rw-p 00000000 00:00", 0},
      {"empty", "", 0},
  };
  std::string all;
  std::uint64_t sum = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::facts::ParsePrivateMemoryBytes(c.line), c.bytes);
    all += std::string(c.line) + "\n";
    sum += c.bytes;
  }
  // The joined text must sum to the per-line results, so a malformed line does not stop the lines
  // after it from counting.
  EXPECT_EQ(platform::facts::ParsePrivateMemoryBytes(all), sum);

  facts_test::FakeTree tree;
  tree.Write("proc/42/maps", all);
  EXPECT_EQ(platform::facts::ProcessPrivateMemoryBytes(42), sum);
  // Pid 43 has no maps file in the tree, so the result is empty rather than zero.
  EXPECT_FALSE(platform::facts::ProcessPrivateMemoryBytes(43));
}

TEST(ProcessMemory, OwnPrivateMemoryIsRealAndGrows) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto before = platform::facts::ProcessPrivateMemoryBytes(self);
  ASSERT_TRUE(before);
  EXPECT_GT(*before, 0u);
  // Filling 32 MiB with ones touches every page. The check asks for at least 16 MiB of growth.
  std::vector<char> block(32 << 20, 1);
  EXPECT_GE(platform::facts::ProcessPrivateMemoryBytes(self).value_or(0), *before + (16u << 20));
  // Reads the block after the measurement, so the block is still in use when it is measured.
  EXPECT_EQ(block[123], 1);
}

}  // namespace
