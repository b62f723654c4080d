/*
 * Tests MultiInst, a singleton that turns a product name and the running exe's path into registry
 * keys and into install, app-data, temp and data folders, and that reads and writes product-wide
 * values in the machine and user hives. Each test runs on a scoped machine; the fixture resets the
 * singleton with an exe path and calls Init before each test, and clears hooks, singleton and
 * registry after it. Registry writes and sleeps go through test hooks, so failures and retry
 * pauses can be checked. RetryCall and DurationSetting are tested alongside.
 */
#include "src/common/base/multi_inst.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "src/common/base/duration_setting.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/retry_call.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

// The product's registry key in both hives; most expected keys are built from it.
constexpr wchar_t kKey[] = L"SOFTWARE\\Morvane\\Playnook";

// Oracle: OpenSSL's MD5 of the bytes, upper-case hex.
std::wstring OpenSslMd5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::wstring out;
  // Writes each byte as two upper-case hex digits, high nibble first, so 0x3F gives "3F".
  for (unsigned i = 0; i < len; ++i) {
    out += static_cast<wchar_t>(kHex[digest[i] >> 4]);
    out += static_cast<wchar_t>(kHex[digest[i] & 15]);
  }
  return out;
}

// Every test starts from an exe inside a version folder under the default install's Application
// folder, with no Netbar value set.
class MultiInstTest : public ::testing::Test {
 protected:
  void SetUp() override { Reinit(L"C:\\Program Files\\Morvane\\Playnook\\Application\\5.0.0.1\\Playnook.exe"); }
  // Clears the sleep and write-fault hooks first so that no later test inherits them, then resets
  // the singleton and the registry.
  void TearDown() override {
    base::SetSleeperForTesting(nullptr);
    reg::SetWriteFaultHookForTesting(nullptr);
    MultiInst::GetInstance().ResetForTesting();
    reg::ResetForTesting();
  }
  // ResetForTesting sets the exe path that the singleton derives its paths from; Init then
  // computes the keys and folders, so it must follow.
  MultiInst& Reinit(const std::wstring& exe) {
    MultiInst& mi = MultiInst::GetInstance();
    mi.ResetForTesting(exe);
    mi.Init(L"Playnook");
    return mi;
  }
  std::wstring AppData() {
    return platform::machine::GetKnownFolder(platform::machine::KnownFolder::kRoamingAppData, false);
  }
  // Makes the parent folders and a one-byte file, translating the Windows-style path to the native
  // one.
  void Touch(const std::wstring& path) {
    fs::path native = platform::machine::ToNativePath(path);
    fs::create_directories(native.parent_path());
    std::ofstream(native) << "x";
  }

  // As a member, the machine is built before SetUp calls Reinit and is torn down only after
  // TearDown has reset the singleton and the registry.
  test_support::ScopedMachine machine_;
};

TEST_F(MultiInstTest, KeysAndFoldersWithoutNetbar) {
  MultiInst& mi = MultiInst::GetInstance();
  EXPECT_TRUE(mi.initialised());
  EXPECT_EQ(mi.product_key(), kKey);
  EXPECT_EQ(mi.box_key(), L"SOFTWARE\\PlaynookBox");
  EXPECT_EQ(mi.app_data_folder(), AppData() + L"\\Morvane\\Playnook");
  EXPECT_EQ(mi.box_folder(), L"C:\\Program Files\\PlaynookBox");
  EXPECT_EQ(mi.GetInstallPath(false), L"C:\\Program Files\\Morvane\\Playnook");
  EXPECT_EQ(mi.GetEnvRegistryKey(), std::wstring(kKey) + L"\\Env");
  EXPECT_EQ(mi.GetSettingsRegistryKey(), std::wstring(kKey) + L"\\Settings\\PlaynookSettings");
  EXPECT_FALSE(fs::exists(platform::machine::ToNativePath(mi.GetInstallPath(false))));  // Init creates nothing

  struct Case {
    int type;
    std::wstring key_suffix;  // below the product key, or the full box key
    std::wstring folder;      // below the install path, or the full box folder
  };
  const std::wstring p = L"C:\\Program Files\\Morvane\\Playnook";
  // Types 8, 11, 99 and -1 have no name of their own, so they give the product key and the install
  // path with a bare backslash. Type 13 has a key name but no folder, and some types use a folder
  // name that differs from their key name, as type 7 does.
  const Case cases[] = {
      {0, L"", p + L"\\Data"},
      {1, L"\\PlaynookEmulator", p + L"\\Application"},
      {2, L"", L"C:\\Program Files\\PlaynookBox"},
      {3, L"\\Image", p + L"\\Image"},
      {4, L"\\ZelqRuntime", p + L"\\ZelqRuntime"},
      {5, L"\\Quorrin", p + L"\\QUorrin"},
      {6, L"\\YalkApplet", p + L"\\YalkApplet"},
      {7, L"\\HybridCloudRuntime", p + L"\\XPCLaunch"},
      {8, L"\\", p + L"\\"},
      {11, L"\\", p + L"\\"},
      {12, L"\\VuskEngine", p + L"\\VuskEngine"},
      {13, L"\\Knowledgebase", p + L"\\"},
      {99, L"\\", p + L"\\"},
      {-1, L"\\", p + L"\\"},
      {201, L"\\Qirvano", p + L"\\Qirvano"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto type = static_cast<ComponentType>(c.type);
    // Type 2 is the box component, which lives under the box key rather than the product key.
    EXPECT_EQ(mi.GetRegistryKey(type), c.type == 2 ? L"SOFTWARE\\PlaynookBox" : std::wstring(kKey) + c.key_suffix);
    EXPECT_EQ(mi.GetComponentPath(type, false), c.folder);
  }
}

TEST_F(MultiInstTest, VersionedFolders) {
  MultiInst& mi = MultiInst::GetInstance();
  const std::wstring p = L"C:\\Program Files\\Morvane\\Playnook";
  EXPECT_EQ(mi.GetComponentVersionPath(kComponentEmulator, false), p + L"\\Application\\1.0.0.0");
  ASSERT_TRUE(base::RegWriteString(base::kHkeyCurrentUser, std::wstring(kKey) + L"\\Image", L"Version", L"2.0"));
  EXPECT_EQ(mi.GetComponentVersionPath(kComponentImage, false), p + L"\\Image\\2.0");
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, std::wstring(kKey) + L"\\Qirvano", L"Version", L"3.1"));
  EXPECT_EQ(mi.GetComponentVersionPath(kComponentQirvano, false), p + L"\\Qirvano\\3.1");
  // Some components have no versioned folder and return their plain path, others return empty;
  // asking to create the main component's path also gives empty.
  EXPECT_EQ(mi.GetComponentVersionPath(kComponentQuorrin, false), p + L"\\QUorrin");
  EXPECT_EQ(mi.GetComponentVersionPath(kComponentBox, false), L"C:\\Program Files\\PlaynookBox");
  EXPECT_EQ(mi.GetComponentVersionPath(kComponentMain, true), L"");
  EXPECT_EQ(mi.GetComponentVersionPath(kComponentHybridCloudRuntime, false), L"");
  EXPECT_EQ(mi.GetComponentVersionPath(static_cast<ComponentType>(9), false), L"");

  // Passing true creates the versioned folder on disk.
  const std::wstring made = mi.GetComponentVersionPath(kComponentEmulator, true);
  EXPECT_TRUE(fs::is_directory(platform::machine::ToNativePath(made)));
}

TEST_F(MultiInstTest, InstallPathFromRegistryAndSetInstallPath) {
  // An empty InstallPath counts as unset, so the default install folder is used.
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, kKey, L"InstallPath", L""));
  EXPECT_EQ(Reinit(L"C:\\x\\Playnook.exe").GetInstallPath(false), L"C:\\Program Files\\Morvane\\Playnook");
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, kKey, L"InstallPath", L"D:\\Games\\PN"));
  MultiInst& mi = Reinit(L"C:\\x\\Playnook.exe");
  EXPECT_EQ(mi.GetInstallPath(false), L"D:\\Games\\PN");
  EXPECT_EQ(mi.GetComponentPath(kComponentEmulator, false), L"D:\\Games\\PN\\Application");
  mi.Init(L"Other");  // a second Init does nothing
  EXPECT_EQ(mi.product_name(), L"Playnook");

  // SetInstallPath updates the cache and the machine-hive InstallPath; GetInstallPath(true) then
  // makes the folder.
  EXPECT_TRUE(mi.SetInstallPath(L"D:\\New"));
  EXPECT_EQ(mi.GetInstallPath(false), L"D:\\New");
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, kKey, L"InstallPath", L""), L"D:\\New");
  EXPECT_TRUE(fs::is_directory(platform::machine::ToNativePath(mi.GetInstallPath(true))));

  // Every registry write is now denied, so the call reports failure.
  reg::SetWriteFaultHookForTesting(
      [](reg::WriteOp, reg::Root, std::wstring_view, std::wstring_view) { return reg::Status::kAccessDenied; });
  EXPECT_FALSE(mi.SetInstallPath(L"D:\\Failed"));
  EXPECT_EQ(mi.GetInstallPath(false), L"D:\\Failed");  // the cache is replaced in any case
}

TEST_F(MultiInstTest, NetbarInstallRootAndSuffix) {
  struct Case {
    std::wstring exe;
    std::wstring root;
  };
  const Case cases[] = {
      {L"C:\\Games\\PN\\Application\\5.1.2.0\\Playnook.exe", L"C:\\Games\\PN"},
      {L"C:\\Games\\PN\\application\\Playnook.exe", L"C:\\Games\\PN"},
      {L"C:\\Games\\PN\\APPLICATION\\5.1.2.0-beta\\Playnook.exe", L"C:\\Games\\PN"},
      {L"\\\\?\\C:\\Games\\PN\\Application\\5.1.2.0\\Playnook.exe", L"C:\\Games\\PN"},
      {L"C:/Games/PN/Application/5.1.2.0/Playnook.exe", L"C:\\Games\\PN"},
      {L"C:\\Games\\.\\PN\\x\\..\\Playnook.exe", L"C:\\Games\\PN"},
      {L"C:\\Games\\PN\\5.1.2\\Playnook.exe", L"C:\\Games\\PN\\5.1.2"},  // three numbers only
      {L"D:\\网吧\\Playnook\\Playnook.exe", L"D:\\网吧\\Playnook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.exe));
    EXPECT_EQ(MultiInst::InstallRootOfExe(c.exe), c.root);
  }
  // The suffix is the MD5 of the UTF-16LE bytes of the ASCII-lower-cased root.
  EXPECT_EQ(MultiInst::NetbarSuffix(L"C:\\Games\\PN"), OpenSslMd5(platform::text::WideToUtf16Le(L"c:\\games\\pn")));
  EXPECT_EQ(MultiInst::NetbarSuffix(L"D:\\网吧\\PN"), OpenSslMd5(platform::text::WideToUtf16Le(L"d:\\网吧\\pn")));

  // With Netbar set to 1, the product key and the app-data folder get an underscore and the root's
  // suffix, so different roots map to different keys. The box key, the box folder and the temp
  // folder stay unsuffixed.
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, kKey, L"Netbar", 1));
  const std::wstring suffix = OpenSslMd5(platform::text::WideToUtf16Le(L"c:\\games\\pn"));
  MultiInst& mi = Reinit(L"C:\\Games\\PN\\Application\\5.1.2.0\\Playnook.exe");
  EXPECT_EQ(mi.product_key(), std::wstring(kKey) + L"_" + suffix);
  EXPECT_EQ(mi.app_data_folder(), AppData() + L"\\Morvane\\Playnook_" + suffix);
  EXPECT_EQ(mi.box_key(), L"SOFTWARE\\PlaynookBox");
  EXPECT_EQ(mi.box_folder(), L"C:\\Program Files\\PlaynookBox");
  EXPECT_EQ(mi.GetRegistryKey(kComponentEmulator), std::wstring(kKey) + L"_" + suffix + L"\\PlaynookEmulator");
  EXPECT_EQ(mi.GetTempSubPath(TempFolder::kRoot),
            platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp, false) + L"\\Morvane\\Playnook\\");
  // The \\?\ form gives the same key.
  EXPECT_EQ(Reinit(L"\\\\?\\C:\\Games\\PN\\Application\\Playnook.exe").product_key(), mi.product_key());

  // InstallPath is read from the suffixed key.
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, std::wstring(kKey) + L"_" + suffix, L"InstallPath",
                                   L"C:\\Games\\PN"));
  EXPECT_EQ(Reinit(L"C:\\Games\\PN\\Application\\Playnook.exe").GetInstallPath(false), L"C:\\Games\\PN");
}

TEST_F(MultiInstTest, AppDataAndTempSubFolders) {
  MultiInst& mi = MultiInst::GetInstance();
  const std::wstring app = mi.app_data_folder();
  // kParent is the app-data folder plus \.. with nothing resolved, and kSelf ends in a backslash.
  EXPECT_EQ(mi.GetAppDataSubPath(AppDataFolder::kParent, false), app + L"\\..");
  EXPECT_EQ(mi.GetAppDataSubPath(AppDataFolder::kSelf, false), app + L"\\");
  EXPECT_EQ(mi.GetAppDataSubPath(AppDataFolder::kContextMenu, false), app + L"\\context_menu");
  EXPECT_EQ(mi.GetAppDataSubPath(AppDataFolder::kAmsCache, false), app + L"\\ams_cache");
  // An unknown folder value gives empty even when asked to create.
  EXPECT_EQ(mi.GetAppDataSubPath(static_cast<AppDataFolder>(13), true), L"");
  // Nothing above passed true, so the app-data folder itself is still absent.
  EXPECT_FALSE(fs::exists(platform::machine::ToNativePath(app)));
  const std::wstring db = mi.GetAppDataSubPath(AppDataFolder::kDb, true);
  EXPECT_EQ(db, app + L"\\db");
  EXPECT_TRUE(fs::is_directory(platform::machine::ToNativePath(db)));

  const std::wstring temp = platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp, false);
  EXPECT_EQ(mi.GetMakerTempPath(false), temp + L"\\Morvane");
  const std::wstring res = mi.GetTempSubPath(TempFolder::kInstallResources);
  EXPECT_EQ(res, temp + L"\\Morvane\\Playnook\\install-resources");
  EXPECT_TRUE(fs::is_directory(platform::machine::ToNativePath(res)));  // always created
  EXPECT_EQ(mi.GetTempSubPath(TempFolder::kTips), temp + L"\\Morvane\\Playnook\\resources\\tips");
  EXPECT_EQ(mi.GetTempSubPath(static_cast<TempFolder>(9)), L"");

  // The data root has a fixed default; a machine-hive value overrides it and is read on each call,
  // since no Reinit comes between the write and the read.
  EXPECT_EQ(mi.GetDataRootPath(false), L"C:\\PlaynookData");
  EXPECT_EQ(mi.GetDataAppPath(), L"C:\\PlaynookData\\app");
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, kKey, L"PlaynookData", L"D:\\PD"));
  EXPECT_EQ(mi.GetDataAppPath(), L"D:\\PD\\app");
  // GetDataAppPath only builds the path; GetDataRootPath(true) creates the root.
  EXPECT_FALSE(fs::exists(platform::machine::ToNativePath(L"D:\\PD")));
  mi.GetDataRootPath(true);
  EXPECT_TRUE(fs::is_directory(platform::machine::ToNativePath(L"D:\\PD")));
}

TEST_F(MultiInstTest, MainVersionFallsBackFromMachineToUser) {
  MultiInst& mi = MultiInst::GetInstance();
  EXPECT_EQ(mi.GetMainVersion(), L"1.0.0.0");
  ASSERT_TRUE(base::RegWriteString(base::kHkeyCurrentUser, kKey, L"Version", L"5.0"));
  EXPECT_EQ(mi.GetMainVersion(), L"5.0");
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, kKey, L"Version", L"1.0.0.0"));
  EXPECT_EQ(mi.GetMainVersion(), L"5.0");
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, kKey, L"Version", L"6.0"));
  EXPECT_EQ(mi.GetMainVersion(), L"6.0");
  reg::Key k;
  ASSERT_EQ(reg::OpenKey(base::kHkeyLocalMachine, kKey, reg::kKeyAllAccess, &k), reg::Status::kSuccess);
  // Two zero bytes make a REG_SZ holding only the UTF-16 terminator.
  ASSERT_EQ(k.SetValue(L"Version", reg::ValueType::kSz, std::string(2, '\0')), reg::Status::kSuccess);
  EXPECT_EQ(mi.GetMainVersion(), L"");  // present but empty: returned as it is

  // Component versions also fall back when HKLM's is empty.
  const std::wstring img = std::wstring(kKey) + L"\\Image";
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, img, L"Version", L""));
  ASSERT_TRUE(base::RegWriteString(base::kHkeyCurrentUser, img, L"Version", L"7.7"));
  EXPECT_EQ(mi.GetComponentRegVersion(kComponentImage), L"7.7");
  EXPECT_EQ(mi.GetComponentVersion(kComponentImage), L"7.7");
}

TEST_F(MultiInstTest, SetMainVersionWritesBothHivesAndRetries) {
  MultiInst& mi = MultiInst::GetInstance();
  std::vector<long> sleeps;
  base::SetSleeperForTesting([&](std::chrono::milliseconds d) { sleeps.push_back(static_cast<long>(d.count())); });

  EXPECT_FALSE(mi.SetMainVersion(L"1.0.0.0"));
  EXPECT_FALSE(mi.SetMainVersion(L""));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, kKey, L"Version", L"-"), L"-");

  // A good write stores the version in both hives with a single 500 ms pause.
  ASSERT_TRUE(mi.SetMainVersion(L"5.2.0.1"));
  EXPECT_EQ(sleeps, std::vector<long>{500});
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, kKey, L"Version", L"-"), L"5.2.0.1");
  EXPECT_EQ(base::RegReadString(base::kHkeyCurrentUser, kKey, L"Version", L"-"), L"5.2.0.1");

  // A hive that rejects the writes: three tries, each with its 500 ms step and 500 ms pause.
  sleeps.clear();
  // Only value writes fail, so key creation still succeeds and the failure comes from setting
  // Version.
  reg::SetWriteFaultHookForTesting([](reg::WriteOp op, reg::Root, std::wstring_view, std::wstring_view) {
    return op == reg::WriteOp::kSetValue ? reg::Status::kRegistryIoFailed : reg::Status::kSuccess;
  });
  EXPECT_FALSE(mi.SetMainVersion(L"6.0.0.0"));
  EXPECT_EQ(sleeps, (std::vector<long>{500, 500, 500, 500, 500, 500}));
}

TEST_F(MultiInstTest, ProductWideValues) {
  MultiInst& mi = MultiInst::GetInstance();
  // ChannelId defaults to 2000 and reads the 64-bit value as signed, so all bits set gives -1.
  EXPECT_EQ(mi.GetChannelId(), 2000);
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, kKey, L"ChannelId", static_cast<std::uint64_t>(-1)));
  EXPECT_EQ(mi.GetChannelId(), -1);

  // ClientType defaults to -1, and the user hive is preferred over the machine hive when both have
  // it.
  EXPECT_EQ(mi.GetClientType(), -1);
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, kKey, L"ClientType", 3));
  EXPECT_EQ(mi.GetClientType(), 3);  // HKCU has none
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, kKey, L"ClientType", 4));
  EXPECT_EQ(mi.GetClientType(), 4);
  // SetClientType stores the negative value as its 64-bit two's complement in both hives.
  EXPECT_TRUE(mi.SetClientType(-7));
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, kKey, L"ClientType", 0), static_cast<std::uint64_t>(-7));
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, kKey, L"ClientType", 0), static_cast<std::uint64_t>(-7));
  // A denied machine write fails the call and also leaves the user value at -7.
  reg::SetWriteFaultHookForTesting([](reg::WriteOp, reg::Root root, std::wstring_view, std::wstring_view) {
    return root == reg::Root::kLocalMachine ? reg::Status::kAccessDenied : reg::Status::kSuccess;
  });
  EXPECT_FALSE(mi.SetClientType(9));
  reg::SetWriteFaultHookForTesting(nullptr);
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, kKey, L"ClientType", 0), static_cast<std::uint64_t>(-7));

  // Only a value of exactly 1 turns the debug mode on.
  EXPECT_FALSE(mi.IsApiDebugMode());
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, kKey, L"api_debug_mode", 1));
  EXPECT_TRUE(mi.IsApiDebugMode());
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, kKey, L"api_debug_mode", 2));
  EXPECT_FALSE(mi.IsApiDebugMode());

  // The UTF-8 id is stored as wide text in the machine hive.
  EXPECT_TRUE(mi.SetExperimentId("exp-实验"));
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, kKey, L"ExperimentId", L""), L"exp-实验");

  // The launch time is read from the user hive under the emulator component's key, and is 0 when
  // absent.
  EXPECT_EQ(mi.GetAppStoreLaunchTime(), 0u);
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, std::wstring(kKey) + L"\\PlaynookEmulator",
                                  L"AppStoreLaunchTime", 1700000000));
  EXPECT_EQ(mi.GetAppStoreLaunchTime(), 1700000000u);
}

TEST_F(MultiInstTest, EnvStrings) {
  MultiInst& mi = MultiInst::GetInstance();
  const std::wstring env = mi.GetEnvRegistryKey();
  struct Case {
    const wchar_t* name;
    const wchar_t* lm;  // nullptr: absent
    const wchar_t* cu;
    std::string expected;
  };
  // The cases add to the registry one after another. The machine value is used unless it is
  // absent, empty or DEFAULT_VALUE; then the user value is used, and a user value that is
  // DEFAULT_VALUE or absent gives empty.
  const Case cases[] = {
      {L"VWiDioa", L"lm", L"cu", "lm"},
      {L"VPoDioa", L"DEFAULT_VALUE", L"cu", "cu"},
      {L"VMoDioa", L"", L"cu", "cu"},
      {L"VOPoDioa", L"DEFAULT_VALUE", L"DEFAULT_VALUE", ""},
      {L"Other", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    if (c.lm) base::RegWriteString(base::kHkeyLocalMachine, env, c.name, c.lm);
    if (c.cu) base::RegWriteString(base::kHkeyCurrentUser, env, c.name, c.cu);
    EXPECT_EQ(mi.GetEnvString(c.name), c.expected);
  }
  EXPECT_EQ(mi.GetVmDiskSetting(1), "lm");
  EXPECT_EQ(mi.GetVmDiskSetting(2), "cu");
  EXPECT_EQ(mi.GetVmDiskSetting(4), "");
  EXPECT_EQ(mi.GetVmDiskSetting(5), "");
  // MsSdkDownRet is empty until the machine hive's env key holds it.
  EXPECT_EQ(mi.GetMsSdkDownRet(), "");
  base::RegWriteString(base::kHkeyLocalMachine, env, L"MsSdkDownRet", L"ok");
  EXPECT_EQ(mi.GetMsSdkDownRet(), "ok");
}

TEST_F(MultiInstTest, SupplyIdIsReadInTheThirtyTwoBitView) {
  MultiInst& mi = MultiInst::GetInstance();
  // The supply id comes from another product's key in the 32-bit registry view and must be a
  // DWORD; anything else gives nullopt.
  EXPECT_EQ(mi.GetSupplyId(), std::nullopt);
  reg::Key k64;
  ASSERT_EQ(reg::CreateKey(base::kHkeyLocalMachine, L"SOFTWARE\\Morvane\\Torvanix", reg::kKeyAllAccess, &k64),
            reg::Status::kSuccess);
  k64.SetDword(L"SupplyId", 1);
  EXPECT_EQ(mi.GetSupplyId(), std::nullopt);  // the 64-bit key is not seen
  reg::Key k32;
  ASSERT_EQ(reg::CreateKey(base::kHkeyLocalMachine, L"SOFTWARE\\WOW6432Node\\Morvane\\Torvanix", reg::kKeyAllAccess,
                           &k32),
            reg::Status::kSuccess);
  k32.SetQword(L"SupplyId", 5);
  EXPECT_EQ(mi.GetSupplyId(), std::nullopt);  // wrong type
  k32.SetDword(L"SupplyId", 77);
  EXPECT_EQ(mi.GetSupplyId(), std::optional<std::uint32_t>(77));
}

TEST_F(MultiInstTest, DiskImagesAndEngineFiles) {
  MultiInst& mi = MultiInst::GetInstance();
  const std::wstring image = mi.GetComponentPath(kComponentImage, false);
  // The state is -1 with no images and moves to 0, 1 and then 3 as data.vdi, system.vhd and
  // data.vhd appear.
  EXPECT_EQ(mi.GetVmDiskImageState(), -1);
  Touch(image + L"\\data.vdi");
  EXPECT_EQ(mi.GetVmDiskImageState(), 0);
  Touch(image + L"\\system.vhd");
  EXPECT_EQ(mi.GetVmDiskImageState(), 1);
  fs::create_directories(platform::machine::ToNativePath(image + L"\\data.vhd"));  // a folder counts
  EXPECT_EQ(mi.GetVmDiskImageState(), 3);

  EXPECT_FALSE(mi.CheckEngineInstalled());
  const std::wstring app = mi.GetComponentPath(kComponentEmulator, false) + L"\\1.0.0.0";
  Touch(app + L"\\Playnook.exe");
  Touch(app + L"\\PlaynookEmulator.exe");
  EXPECT_FALSE(mi.CheckEngineInstalled());  // no registered version
  base::RegWriteString(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentEmulator), L"Version", L"9.0");
  EXPECT_FALSE(mi.CheckEngineInstalled());
  const std::wstring v9 = mi.GetComponentVersionPath(kComponentEmulator, false);
  Touch(v9 + L"\\Playnook.exe");
  EXPECT_FALSE(mi.CheckEngineInstalled());
  Touch(v9 + L"\\PlaynookEmulator.exe");
  EXPECT_TRUE(mi.CheckEngineInstalled());
  // An empty file list counts as complete, even for a missing folder.
  EXPECT_TRUE(MultiInst::AllFilesExist(L"C:\\nowhere", {}));
}

TEST_F(MultiInstTest, DurationSetting) {
  base::DurationSetting none = base::GetDurationSetting(L"");
  EXPECT_TRUE(none.registry_key.empty());
  EXPECT_EQ(none.Get(), 0u);
  // A named setting lives under the product key's Duration subkey and is read only from the user
  // hive, so a machine value is ignored.
  base::DurationSetting s = base::GetDurationSetting(L"LastReport");
  EXPECT_EQ(s.registry_key, std::wstring(kKey) + L"\\Duration");
  EXPECT_EQ(s.Get(), 0u);
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, s.registry_key, L"LastReport", 5));  // other hive
  EXPECT_EQ(s.Get(), 0u);
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, s.registry_key, L"LastReport", 1700000123));
  EXPECT_EQ(s.Get(), 1700000123u);
}

// RetryCall(fn, tries, interval ms) stops at the first true result and pauses after every failed
// try, including the last: success on the second call gives one pause, and three failures give
// three.
TEST(RetryCallTest, TriesAndPauses) {
  std::vector<long> sleeps;
  base::SetSleeperForTesting([&](std::chrono::milliseconds d) { sleeps.push_back(static_cast<long>(d.count())); });
  int calls = 0;
  EXPECT_TRUE(RetryCall([&] { return ++calls == 2; }, 5, 100));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sleeps, std::vector<long>{100});

  calls = 0;
  sleeps.clear();
  EXPECT_FALSE(RetryCall([&] { ++calls; return false; }, 3, 10));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeps, (std::vector<long>{10, 10, 10}));

  calls = 0;
  sleeps.clear();
  // Zero tries call nothing and fail; a zero interval skips the sleeper entirely.
  EXPECT_FALSE(RetryCall([&] { ++calls; return true; }, 0, 10));
  EXPECT_FALSE(RetryCall([&] { ++calls; return false; }, 2, 0));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(sleeps.empty());
  base::SetSleeperForTesting(nullptr);

  // The real sleeper waits the full interval.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RetryCall([] { return false; }, 1, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(RetryCallTest, AStopEndsTheTriesAndThePause) {
  // The stop check runs before each try and during each pause, so a stop raised inside pause n
  // ends the loop after n calls and n pauses, and a stop raised beforehand means no call at all.
  struct Case {
    const char* name;
    int stop_in_pause;  // the stop comes during this pause (0: before the first try)
    int calls;
    std::vector<long> sleeps;
  } cases[] = {
      {"stopped before the first try", 0, 0, {}},
      {"stopped during the first pause", 1, 1, {2000}},
      {"stopped during the second pause", 2, 2, {2000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<long> sleeps;
    bool stop = c.stop_in_pause == 0;
    // The sleeper itself raises stop when its count of pauses reaches the case's pause number.
    base::SetSleeperForTesting([&](std::chrono::milliseconds d) {
      sleeps.push_back(static_cast<long>(d.count()));
      stop = static_cast<int>(sleeps.size()) == c.stop_in_pause;
    });
    int calls = 0;
    EXPECT_FALSE(RetryCall([&] { ++calls; return false; }, 15, 2000, [&] { return stop; }));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sleeps, c.sleeps);
  }
  base::SetSleeperForTesting(nullptr);
  // The real pause ends at the stop, and is whole without one.
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  // A 15 s pause must end early once the first call has happened, well under 10 s.
  EXPECT_FALSE(RetryCall([&] { ++calls; return false; }, 15, 15000, [&] { return calls >= 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A wait with no stop runs to its end and reports true.
  EXPECT_TRUE(base::SleepUnlessStopped(std::chrono::milliseconds(20), [] { return false; }));
}

}  // namespace
