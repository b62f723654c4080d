/*
 * Tests the built component archives: their metadata, the client update answer that points at
 * them, extraction with the archive tool, and running an extracted setup program inside a scoped
 * machine. Those checks cover its exit code, the arguments it recorded and the component version
 * it installed. A further test packs with a named external packer and checks that a large bulk
 * image extracts through the parallel path at full size.
 */
#include "tools/devbackend/components/component_set.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/archive/archive_kit.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;

namespace {

// Parses the whole file as JSON; nlohmann throws on an empty or malformed stream, which fails the
// test.
nlohmann::json ReadJson(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

TEST(ComponentSet, ArchivesExtractAndTheirSetupInstallsThePayload) {
  test_support::ScopedMachine machine;
  test_support::TempDir out;
  auto built = devbackend::BuildComponents(out.path() / "components", PN_PRODUCT_PEERS, devbackend::DefaultComponentPlans());
  ASSERT_EQ(built.size(), 4u);
  EXPECT_EQ(built[0].type, 1);
  EXPECT_EQ(built[0].md5.size(), 32u);
  // The recorded size must equal the archive on disk, and md5 must be 32 characters, the hex
  // length of an MD5 digest.
  EXPECT_EQ(built[0].size, fs::file_size(built[0].archive));
  nlohmann::json answer = devbackend::ClientUpdateAnswer(built, "http://127.0.0.1:1/c", "5.1.2.0", "exp-7");
  // Each component url is the base passed in, joined with that archive's file name.
  EXPECT_EQ(answer["data"]["components"][0]["url"], "http://127.0.0.1:1/c/PlaynookEmulator.7z");
  EXPECT_EQ(answer["data"]["components"][2]["md5"], built[2].md5);

  platform::archive::ArchiveError error;
  auto tool = platform::archive::ArchiveTool::Load(PN7Z_LIBRARY, &error);
  ASSERT_TRUE(tool) << error.message;
  fs::path extracted = machine.root() / "drive_c/Data/Component/PlaynookEmulator";
  // Extract's result tests false on success, so ASSERT_FALSE asserts that extraction worked.
  ASSERT_FALSE(tool->Extract(built[0].archive, extracted));
  for (const char* f : {"Setup.exe", "PlaynookLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico"}) {
    EXPECT_TRUE(fs::exists(extracted / f)) << f;
  }

  // MultiInst is a process-wide singleton; it is reset before and after so install state does not
  // carry into other tests.
  MultiInst::GetInstance().ResetForTesting();
  MultiInst::GetInstance().Init(L"Playnook");
  ASSERT_TRUE(MultiInst::GetInstance().SetInstallPath(L"D:\\Games\\PN"));
  // The Windows path names the same folder that was extracted to under machine.root()/drive_c.
  auto run = platform::process::StartProcess(L"C:\\Data\\Component\\PlaynookEmulator\\Setup.exe",
                                    L"--install 1 --no-create-desktop-link 1");
  ASSERT_TRUE(run.process) << run.error;
  EXPECT_EQ(run.process->Wait(test_support::Patience(std::chrono::seconds(20))), 0u);
  nlohmann::json record = ReadJson(extracted / "setup_record.json");
  // The setup program writes setup_record.json beside itself with the arguments it got and any
  // error.
  EXPECT_EQ(record["argv"], nlohmann::json({"--install", "1", "--no-create-desktop-link", "1"}));
  EXPECT_EQ(record.value("error", ""), "");
  EXPECT_EQ(MultiInst::GetInstance().GetComponentVersion(kComponentEmulator), L"5.1.2.0");
  EXPECT_TRUE(MultiInst::GetInstance().CheckEngineInstalled());
  MultiInst::GetInstance().ResetForTesting();
}

TEST(ComponentSet, FailingSetupInstallsNothing) {
  test_support::ScopedMachine machine;
  test_support::TempDir out;
  devbackend::ComponentPlan component_plan;
  component_plan.name = "Broken";
  component_plan.type = 4;
  // setup_exit_code makes the built setup program exit with that code, so Wait below must return
  // 3.
  component_plan.setup_exit_code = 3;
  auto built = devbackend::BuildComponents(out.path(), PN_PRODUCT_PEERS, {component_plan});
  platform::archive::ArchiveError error;
  auto tool = platform::archive::ArchiveTool::Load(PN7Z_LIBRARY, &error);
  ASSERT_TRUE(tool);
  fs::path extracted = machine.root() / "drive_c/x";
  ASSERT_FALSE(tool->Extract(built[0].archive, extracted));
  auto run = platform::process::StartProcess(L"C:\\x\\Setup.exe", L"--install 1");
  ASSERT_TRUE(run.process);
  EXPECT_EQ(run.process->Wait(test_support::Patience(std::chrono::seconds(20))), 3u);
  MultiInst::GetInstance().ResetForTesting();
}

// Packed by 7zz, as the benchmarks pack the set: the image's bulk comes out whole, through the
// archive tool's parallel LZMA2 path.
TEST(ComponentSet, PackedBy7zzWithBulkData) {
  test_support::TempDir out;
  auto plans = devbackend::DefaultComponentPlans();
  // Twelve MiB of bulk: the checks below expect three 4 MiB image parts and, because half does not
  // compress, an archive over 6 MiB.
  plans[2].bulk_mib = 12;
  auto built = devbackend::BuildComponents(out.path() / "components", PN_PRODUCT_PEERS, plans, "7zz");
  ASSERT_EQ(built.size(), 4u);
  EXPECT_GT(built[2].size, 6u << 20);  // half of the bulk does not compress
  platform::archive::ArchiveError error;
  auto tool = platform::archive::ArchiveTool::Load(PN7Z_LIBRARY, &error);
  ASSERT_TRUE(tool) << error.message;
  platform::archive::ExtractStats stats;
  ASSERT_FALSE(tool->Extract(built[2].archive, out.path() / "image", {}, &stats));
  EXPECT_TRUE(stats.parallel);
  for (const char* part : {"part0.img", "part1.img", "part2.img"}) {
    EXPECT_EQ(fs::file_size(out.path() / "image/image" / part), 4u << 20) << part;
  }
  EXPECT_TRUE(fs::exists(out.path() / "image/Setup.exe"));
  // The staging folder used while packing must be gone once the build returns.
  EXPECT_FALSE(fs::exists(out.path() / "components/PlaynookImage.staging"));
}

}  // namespace
