/*
 * Gives one per-process view of a product's registry keys, install, app-data, temp and data
 * folders, and component versions. Init reads the product name, the Netbar flag and InstallPath,
 * and caches the keys and folders. Every getter builds on that cache, so Init has to run first, or
 * the getters work from empty keys. When the Netbar flag is set, the product key and the app-data
 * folder get a suffix: the MD5 of the lower-cased install root. Installs in different folders
 * therefore keep their settings apart. Versions, channel, client type and environment values are
 * read from the registry on every call, usually HKLM first and then HKCU, with a fixed placeholder
 * or default meaning unset.
 */
#include "src/common/base/multi_inst.h"

#include <cwchar>

#include "platform/machine/known_folders.h"
#include "platform/machine/win_path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "src/common/base/exe_path.h"
#include "libs/md5/md5.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/retry_call.h"
#include "src/common/base/shell_folder.h"

namespace {

// This is the maker level used in the registry keys, the app-data path and the temp paths built
// below.
constexpr wchar_t kMaker[] = L"Morvane";
// This is both the default for every Version read and the sign that nothing is installed.
// SetMainVersion refuses to store it.
constexpr wchar_t kNoVersion[] = L"1.0.0.0";
// An environment value holding this text counts as unset, just like an empty one.
constexpr wchar_t kDefaultValue[] = L"DEFAULT_VALUE";

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
  // A backslash is always inserted, so an empty name gives "folder\" and an empty folder gives
  // "\name".
  std::wstring out(folder);
  out += L'\\';
  out += name;
  return out;
}

// Registry sub-key names of kinds 0 to 13 (0 and 2 are the product and box keys).
const wchar_t* RegistryName(std::int32_t type) {
  // The kinds with an empty entry are 0, 2 and 8 to 11. Kinds 0 and 2 are handled before this
  // lookup. For the others, JoinPath gives the product key with a trailing backslash.
  static const wchar_t* const kNames[] = {L"",      L"PlaynookEmulator", L"",
                                          L"Image", L"ZelqRuntime",      L"Quorrin",
                                          L"YalkApplet", L"HybridCloudRuntime", L"",
                                          L"",      L"",                 L"",
                                          L"VuskEngine", L"Knowledgebase"};
  // An out-of-range kind also gives "", so it too maps to "<product key>\".
  if (type < 0 || type >= static_cast<std::int32_t>(std::size(kNames))) return L"";
  return kNames[type];
}

// Install sub-folder names of kinds 0 to 12 (2 is the box folder).
const wchar_t* FolderName(std::int32_t type) {
  // An empty entry or an out-of-range kind makes GetComponentPath return the install path with a
  // trailing backslash.
  static const wchar_t* const kNames[] = {L"Data",      L"Application", L"",          L"Image", L"ZelqRuntime",
                                          L"QUorrin",   L"YalkApplet",  L"XPCLaunch", L"",      L"",
                                          L"",          L"",            L"VuskEngine"};
  if (type < 0 || type >= static_cast<std::int32_t>(std::size(kNames))) return L"";
  return kNames[type];
}

const wchar_t* AppDataName(AppDataFolder kind) {
  // ".." is joined as text, not resolved, so kind 0 gives "<app data folder>\..". An index past
  // the table gives null, which the caller turns into an empty path.
  static const wchar_t* const kNames[] = {L"..",     L".",          L"apps",             L"config", L"db",
                                          L"offline-page", L"web-engine-cache", L"zelq", L"resources",
                                          L"context_menu", L"cef", L"vm", L"ams_cache"};
  auto i = static_cast<std::int32_t>(kind);
  if (i < 0 || i >= static_cast<std::int32_t>(std::size(kNames))) return nullptr;
  return kNames[i];
}

const wchar_t* TempName(TempFolder kind) {
  // Kind 0 has an empty name, so it gives the temp root with a trailing backslash. Kind 1 is two
  // levels deep.
  static const wchar_t* const kNames[] = {L"",      L"resources\\tips", L"install-resources",
                                          L"mode-maps", L"cache",       L"boot-animation",
                                          L"caton", L"crash",           L"vm"};
  auto i = static_cast<std::int32_t>(kind);
  if (i < 0 || i >= static_cast<std::int32_t>(std::size(kNames))) return nullptr;
  return kNames[i];
}

std::wstring CreatedIfAsked(std::wstring path, bool create) {
  // The path is returned the same whether or not creation worked. An empty path is never created.
  if (create && !path.empty() && !base::PathExists(path)) base::CreateDirectoryIfMissing(path);
  return path;
}

size_t LastSeparator(std::wstring_view path) { return path.find_last_of(L"\\/"); }

std::wstring ParentText(std::wstring_view path) {
  // With no separator the parent is empty. For example, "C:\x" gives "C:".
  size_t pos = LastSeparator(path);
  return pos == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, pos));
}

std::wstring LastElement(std::wstring_view path) {
  size_t pos = LastSeparator(path);
  return std::wstring(pos == std::wstring_view::npos ? path : path.substr(pos + 1));
}

// "%u.%u.%u.%u" with all four numbers read.
bool StartsWithFourNumbers(const std::wstring& name) {
  unsigned a, b, c, d;
  return std::swscanf(name.c_str(), L"%u.%u.%u.%u", &a, &b, &c, &d) == 4;
}

}  // namespace

MultiInst& MultiInst::GetInstance() {
  // The instance is allocated on the heap and never deleted, so it stays usable during static
  // destruction. A function-local static makes its creation thread-safe.
  static MultiInst* instance = new MultiInst;
  return *instance;
}

std::wstring MultiInst::InstallRootOfExe(std::wstring_view exe_path) {
  std::wstring folder = ParentText(exe_path);
  if (StartsWithFourNumbers(LastElement(folder))) folder = ParentText(folder);
  if (platform::text::EqualsNoCase(LastElement(folder), L"Application")) folder = ParentText(folder);
  // The "\\?\" and "\\.\" prefixes are removed before normalising, so the same folder gives the
  // same root whichever form the exe path used.
  if (folder.size() > 4 && (folder.compare(0, 4, L"\\\\?\\") == 0 || folder.compare(0, 4, L"\\\\.\\") == 0)) {
    folder.erase(0, 4);
  }
  return platform::machine::winpath::Normalize(folder);
}

std::wstring MultiInst::NetbarSuffix(std::wstring_view install_root) {
  std::wstring lowered(install_root);
  // Only ASCII letters are lowered. Paths that differ only in ASCII case hash alike, but other
  // case differences do not.
  for (wchar_t& c : lowered) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return platform::text::Utf8ToWide(base::Md5Hex(platform::text::WideToUtf16Le(lowered)));
}

void MultiInst::Init(std::wstring_view product_name) {
  // A second call does nothing, even with another product name. Only ResetForTesting clears the
  // flag.
  if (initialised_) return;
  product_name_ = product_name;
  const std::wstring maker_and_product = std::wstring(kMaker) + L"\\" + product_name_;
  // The box key and box folder are fixed, and the Netbar suffix never applies to them.
  box_key_ = L"SOFTWARE\\PlaynookBox";
  const std::wstring base_key = L"SOFTWARE\\" + maker_and_product;
  const std::wstring exe = exe_path_for_testing_.empty() ? base::GetExePath() : exe_path_for_testing_;

  // The flag is read from the unsuffixed key in HKLM, and any non-zero value turns it on. The exe
  // path is used only when the flag is set.
  const bool netbar = base::RegReadQword(base::kHkeyLocalMachine, base_key, L"Netbar", 0) != 0;
  std::wstring app_data = base::GetShellFolderPathOrDefault(base::kCsidlAppData, L"C:\\Program Files\\Appdata");
  if (!netbar) {
    product_key_ = base_key;
    app_data_folder_ = JoinPath(app_data, maker_and_product);
  } else {
    const std::wstring suffix = NetbarSuffix(InstallRootOfExe(exe));
    product_key_ = base_key + L"_" + suffix;
    app_data_folder_ = JoinPath(app_data, maker_and_product) + L"_" + suffix;
  }

  const std::wstring program_files = base::GetShellFolderPathOrDefault(base::kCsidlProgramFiles, L"C:\\Program Files");
  // InstallPath is read from the possibly suffixed product key. If it is missing or empty, the
  // path falls back to Program Files\<maker>\<product>.
  std::wstring install = base::RegReadString(base::kHkeyLocalMachine, product_key_, L"InstallPath", L"");
  if (install.empty()) install = JoinPath(program_files, maker_and_product);
  {
    // install_path_ is the only field guarded by the mutex, because SetInstallPath can change it
    // after Init.
    std::lock_guard<std::mutex> lock(install_path_mu_);
    install_path_ = std::move(install);
  }
  box_folder_ = JoinPath(program_files, L"PlaynookBox");
  initialised_ = true;
}

std::wstring MultiInst::GetRegistryKey(ComponentType type) const {
  // The main and box kinds return whole keys. Qirvano is named directly rather than through the
  // RegistryName table.
  if (type == kComponentMain) return product_key_;
  if (type == kComponentBox) return box_key_;
  if (type == kComponentQirvano) return JoinPath(product_key_, L"Qirvano");
  return JoinPath(product_key_, RegistryName(type));
}

std::wstring MultiInst::GetEnvRegistryKey() const { return JoinPath(product_key_, L"Env"); }

std::wstring MultiInst::GetSettingsRegistryKey() const {
  return JoinPath(JoinPath(product_key_, L"Settings"), L"PlaynookSettings");
}

std::wstring MultiInst::GetInstallPath(bool create) const {
  std::wstring path;
  {
    // The path is copied under the lock, and any folder is created after the lock is released.
    std::lock_guard<std::mutex> lock(install_path_mu_);
    path = install_path_;
  }
  return CreatedIfAsked(std::move(path), create);
}

bool MultiInst::SetInstallPath(std::wstring_view path) {
  {
    std::lock_guard<std::mutex> lock(install_path_mu_);
    // The in-memory path changes even when the registry write fails. The return value reports only
    // the write.
    install_path_ = path;
  }
  return base::RegWriteString(base::kHkeyLocalMachine, product_key_, L"InstallPath", path);
}

std::wstring MultiInst::GetComponentPath(ComponentType type, bool create) const {
  std::wstring path;
  // The box kind uses its own folder, not one under the install path, and Qirvano is named
  // directly. Every other kind takes its sub-folder name from FolderName.
  if (type == kComponentBox) {
    path = box_folder_;
  } else if (type == kComponentQirvano) {
    path = JoinPath(GetInstallPath(false), L"Qirvano");
  } else {
    path = JoinPath(GetInstallPath(false), FolderName(type));
  }
  return CreatedIfAsked(std::move(path), create);
}

std::wstring MultiInst::GetComponentVersionPath(ComponentType type, bool create) const {
  std::wstring path;
  switch (static_cast<std::int32_t>(type)) {
    case kComponentEmulator:
    case kComponentImage:
    case kComponentZelqRuntime:
    case kComponentYalkApplet:
    case kComponentKnowledgebase:
    case kComponentQirvano:
      path = JoinPath(GetComponentPath(type, create), GetComponentRegVersion(type));
      break;
    case kComponentBox:
    case kComponentQuorrin:
    case kComponentVuskEngine:
      // The next three kinds have no version level, so the component folder itself is returned.
      // Kinds not listed give an empty path and nothing is created.
      path = GetComponentPath(type, false);
      break;
    default:
      return std::wstring();
  }
  return CreatedIfAsked(std::move(path), create);
}

std::wstring MultiInst::GetAppDataSubPath(AppDataFolder kind, bool create) const {
  const wchar_t* name = AppDataName(kind);
  if (!name) return std::wstring();
  // Kind 1 is the lexically normalised "<folder>\.": the folder with a trailing backslash.
  std::wstring path = kind == AppDataFolder::kSelf ? app_data_folder_ + L"\\" : JoinPath(app_data_folder_, name);
  return CreatedIfAsked(std::move(path), create);
}

std::wstring MultiInst::TempRoot() const {
  // The temp root is <Temp>\<maker>\<product>, with no Netbar suffix, so installs that are kept
  // apart elsewhere share their temp folders.
  return JoinPath(JoinPath(platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp, true), kMaker),
                  product_name_);
}

std::wstring MultiInst::GetTempSubPath(TempFolder kind) const {
  const wchar_t* name = TempName(kind);
  if (!name) return std::wstring();
  // The maker folder is created first. The sub-folder is always created, since this method has no
  // create flag.
  GetMakerTempPath(true);
  return CreatedIfAsked(JoinPath(TempRoot(), name), true);
}

std::wstring MultiInst::GetMakerTempPath(bool create) const {
  return CreatedIfAsked(JoinPath(platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp, true), kMaker),
                        create);
}

std::wstring MultiInst::GetDataRootPath(bool create) const {
  // The path is read on each call from HKLM PlaynookData, with a fixed default on drive C. It is
  // not cached by Init.
  return CreatedIfAsked(
      base::RegReadString(base::kHkeyLocalMachine, product_key_, L"PlaynookData", L"C:\\PlaynookData"), create);
}

std::wstring MultiInst::GetDataAppPath() const { return JoinPath(GetDataRootPath(false), L"app"); }

int MultiInst::GetVmDiskImageState() const {
  const std::wstring folder = GetComponentPath(kComponentImage, false);
  const bool data_vhd = base::PathExists(JoinPath(folder, L"data.vhd"));
  const bool system_vhd = base::PathExists(JoinPath(folder, L"system.vhd"));
  const bool data_vdi = base::PathExists(JoinPath(folder, L"data.vdi"));
  const bool system_vdi = base::PathExists(JoinPath(folder, L"system.vdi"));
  // The result is -1 only when none of the four files exists. Otherwise bit 0 means system.vhd and
  // bit 1 means data.vhd, so .vdi files alone give 0. For example, system.vhd plus data.vdi gives
  // 1.
  if (!data_vhd && !system_vhd && !data_vdi && !system_vdi) return -1;
  return (system_vhd ? 1 : 0) | (data_vhd ? 2 : 0);
}

std::wstring MultiInst::GetMainVersion() const {
  std::wstring version = base::RegReadString(base::kHkeyLocalMachine, product_key_, L"Version", kNoVersion);
  // HKCU is consulted only when HKLM yields the placeholder. An empty HKLM value is returned as it
  // is, unlike in GetComponentRegVersion.
  if (version == kNoVersion) {
    version = base::RegReadString(base::kHkeyCurrentUser, product_key_, L"Version", kNoVersion);
  }
  return version;
}

bool MultiInst::SetMainVersion(std::wstring_view version) {
  if (version.empty() || version == kNoVersion) return false;
  const std::wstring wanted(version);
  // The write results are ignored, and each attempt passes only if GetMainVersion reads the wanted
  // text back. Because HKLM is read first, that means the HKLM write took effect, or HKLM still
  // holds the placeholder and HKCU matches.
  return RetryCall(
      [this, &wanted] {
        base::RegWriteString(base::kHkeyLocalMachine, product_key_, L"Version", wanted);
        base::SleepFor(std::chrono::milliseconds(500));
        base::RegWriteString(base::kHkeyCurrentUser, product_key_, L"Version", wanted);
        return GetMainVersion() == wanted;
      },
      3, 500);
}

std::wstring MultiInst::GetComponentRegVersion(ComponentType type) const {
  const std::wstring key = GetRegistryKey(type);
  std::wstring version = base::RegReadString(base::kHkeyLocalMachine, key, L"Version", kNoVersion);
  // Both hives are read under the component's key. An empty or placeholder value in HKLM falls
  // back to HKCU.
  if (version.empty() || version == kNoVersion) {
    version = base::RegReadString(base::kHkeyCurrentUser, key, L"Version", kNoVersion);
  }
  return version;
}

std::wstring MultiInst::GetComponentVersion(ComponentType type) const { return GetComponentRegVersion(type); }

bool MultiInst::CheckEngineInstalled() const {
  // The engine counts as installed only if it has a real version and both executables exist in
  // that version's folder.
  if (GetComponentRegVersion(kComponentEmulator) == kNoVersion) return false;
  return AllFilesExist(GetComponentVersionPath(kComponentEmulator, false), {L"Playnook.exe", L"PlaynookEmulator.exe"});
}

bool MultiInst::AllFilesExist(std::wstring_view folder, const std::vector<std::wstring>& names) {
  // An empty list returns true.
  for (const std::wstring& name : names) {
    if (!base::PathExists(JoinPath(folder, name))) return false;
  }
  return true;
}

std::int32_t MultiInst::GetChannelId() const {
  // The default is 2000 when the value is absent, and the stored QWORD is cut to 32 bits.
  return static_cast<std::int32_t>(base::RegReadQword(base::kHkeyLocalMachine, product_key_, L"ChannelId", 2000));
}

std::int32_t MultiInst::GetClientType() const {
  constexpr std::uint64_t kNone = static_cast<std::uint64_t>(-1);
  // The all-ones default cuts to -1, and -1 means unset. So a stored 0xFFFFFFFF also falls through
  // to HKLM, and the result is -1 when neither hive holds another value.
  auto type = static_cast<std::int32_t>(base::RegReadQword(base::kHkeyCurrentUser, product_key_, L"ClientType", kNone));
  if (type == -1) {
    type = static_cast<std::int32_t>(base::RegReadQword(base::kHkeyLocalMachine, product_key_, L"ClientType", kNone));
  }
  return type;
}

bool MultiInst::SetClientType(std::int32_t type) {
  // The value is sign-extended, so -1 is stored as all ones and reads back as -1. HKCU is written
  // only after the HKLM write succeeds.
  const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(type));
  if (!base::RegWriteQword(base::kHkeyLocalMachine, product_key_, L"ClientType", value)) return false;
  return base::RegWriteQword(base::kHkeyCurrentUser, product_key_, L"ClientType", value);
}

bool MultiInst::IsApiDebugMode() const {
  // Only a value of exactly 1 turns the mode on. HKCU is checked before HKLM, and either one is
  // enough.
  if (base::RegReadQword(base::kHkeyCurrentUser, product_key_, L"api_debug_mode", 0) == 1) return true;
  return base::RegReadQword(base::kHkeyLocalMachine, product_key_, L"api_debug_mode", 0) == 1;
}

bool MultiInst::SetExperimentId(std::string_view utf8) {
  return base::RegWriteString(base::kHkeyLocalMachine, product_key_, L"ExperimentId",
                              platform::text::Utf8ToWide(utf8));
}

std::string MultiInst::GetMsSdkDownRet() const {
  return platform::text::WideToUtf8(
      base::RegReadString(base::kHkeyLocalMachine, GetEnvRegistryKey(), L"MsSdkDownRet", L""));
}

std::string MultiInst::GetEnvString(std::wstring_view value_name) const {
  // HKLM wins over HKCU. A value that is empty or equals kDefaultValue is skipped, as if it were
  // absent.
  for (base::RegRoot root : {base::kHkeyLocalMachine, base::kHkeyCurrentUser}) {
    std::wstring value = base::RegReadString(root, GetEnvRegistryKey(), value_name, L"");
    if (!value.empty() && value != kDefaultValue) return platform::text::WideToUtf8(value);
  }
  return std::string();
}

std::string MultiInst::GetVmDiskSetting(int kind) const {
  // Kinds 1 to 4 each read one environment value. Any other kind gives an empty string without a
  // registry read.
  switch (kind) {
    case 1: return GetEnvString(L"VWiDioa");
    case 2: return GetEnvString(L"VPoDioa");
    case 3: return GetEnvString(L"VMoDioa");
    case 4: return GetEnvString(L"VOPoDioa");
    default: return std::string();
  }
}

std::uint64_t MultiInst::GetAppStoreLaunchTime() const {
  return base::RegReadQword(base::kHkeyCurrentUser, GetRegistryKey(kComponentEmulator), L"AppStoreLaunchTime", 0);
}

std::optional<std::uint32_t> MultiInst::GetSupplyId() const {
  namespace reg = platform::registry;
  // The key is opened in its 32-bit registry view while the scope object is alive. The result is
  // nullopt when the key or the DWORD cannot be read.
  base::ScopedConsoleUserRegistry scope;
  reg::Key key;
  if (reg::OpenKey(base::kHkeyLocalMachine, L"SOFTWARE\\Morvane\\Torvanix", reg::kKeyRead | reg::kKeyWow64_32Key,
                   &key) != reg::Status::kSuccess) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  if (key.ReadDword(L"SupplyId", &value) != reg::Status::kSuccess) return std::nullopt;
  return value;
}

void MultiInst::ResetForTesting(std::wstring exe_path) {
  // Everything Init sets is cleared, so the next Init recomputes all of it. If the exe path is not
  // empty, Init uses it instead of GetExePath.
  initialised_ = false;
  product_key_.clear();
  product_name_.clear();
  box_key_.clear();
  {
    std::lock_guard<std::mutex> lock(install_path_mu_);
    install_path_.clear();
  }
  app_data_folder_.clear();
  box_folder_.clear();
  exe_path_for_testing_ = std::move(exe_path);
}
