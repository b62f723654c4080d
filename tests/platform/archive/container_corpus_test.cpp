// Replays the container reader's fuzz corpus (tests/platform/archive/fuzz/corpus): every input
// the fuzzer kept must still be read and planned consistently, with and without header CRCs.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/archive/fuzz/container_check.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

TEST(ContainerCorpus, EveryInputIsReadConsistently) {
  size_t inputs = 0;
  for (const auto& entry : fs::directory_iterator(CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    const std::string data = test_support::ReadFile(entry.path());
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (bool crcs : {false, true}) {
      EXPECT_EQ(pn7z_fuzz::CheckContainer(bytes, data.size(), crcs), "") << entry.path().filename() << " crcs " << crcs;
    }
    ++inputs;
  }
  EXPECT_GT(inputs, 0u) << "no corpus in " << CORPUS_DIR;
}

}  // namespace
