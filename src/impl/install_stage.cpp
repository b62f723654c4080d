// The install stage: registry before and after, the archive tool, and per component the
// extraction, integrity check and setup run.
#include <map>

#include <fmt/format.h>

#include "platform/archive/archive_kit.h"
#include "platform/files/file_info.h"
#include "platform/files/remove.h"
#include "platform/files/replace_file.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/base/command_line_util.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/retry_call.h"
#include "src/common/base/setting_switch.h"
#include "src/common/base/shell_folder.h"
#include "src/common/base/shell_util.h"
#include "src/events/installer_events.h"
#include "src/common/sqlite/oem_counter.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/impl/uninstall_entry.h"

namespace files = platform::files;

namespace {

std::string U8(const std::wstring& w) { return platform::text::WideToUtf8(w); }

// Only the first detail code and the first two messages are filled. When message1 is not given,
// the second message is left empty.
void ReportFailure(int32_t code, int32_t detail0, const std::string& message0, const std::string& message1 = "") {
  ErrorDetail error;
  error.error_code = code;
  error.detail_code[0] = detail0;
  error.error_message[0] = message0;
  error.error_message[1] = message1;
  ReportError(error);
}

// Removes the folder and everything in it; a folder that resists is tried a few more times.
void RemoveFolder(const files::NativePath& folder) {
  // RemoveTree is tried up to ten times with no pause in between. If every try fails, the function
  // returns without a word and the caller carries on.
  for (int i = 0; i < 10; ++i) {
    if (files::RemoveTree(folder)) return;
  }
}

}  // namespace

// The steps run in a fixed order, and the first failure returns its own code. They are the
// component request (1), the drive check (3), the pre-registry writes (4), the archive tool (8),
// the components (their own code) and the post-registry writes (4). The uninstall entry, the
// auto-start switch and the OEM cleanup come after these and cannot fail the stage.
int32_t Install::InstallStageImpl() {
  if (!RequestComponents()) {
    APP_LOG("request compinfo fail");
    return kInstRequestFailed;
  }
  const InstallSession& session = GlobalConfig::GetInstance().session();
  // All three folders are checked together, before anything is written to the registry.
  if (!FoldersOnPresentDrives(
          {session.GetInstallDirectory(), session.GetDataDirectory(), session.GetComponentDirectory()},
          kInstSetupFailed)) {
    return kInstSetupFailed;
  }
  if (!SetCobbletRegisteryPre()) {
    APP_LOG("set pre registery fail");
    return kInstRegistryFailed;
  }
  APP_LOG("set pre registery success");
  if (!ReleaseUnzipTool()) {
    APP_LOG("release 7za fail");
    return kInstArchiveToolFailed;
  }
  int32_t e = InstallComps();
  if (e != 0) {
    APP_LOG("install comps fail {}", e);
    return e;
  }
  APP_LOG("install comps success");
  if (!SetCobbletRegisteryPost()) {
    APP_LOG("set post registery fail");
    return kInstRegistryFailed;
  }
  APP_LOG("set post registery success");
  WriteProductUninstallEntry();
  SetCobbletAutoStartSwitch();
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  // The cached component list is removed only after a successful stage, and only when
  // from_oem_cache_ is set. Its key uses the configured channel id, or 0 when none is configured.
  if (from_oem_cache_) oem_table().Remove(oem::ClientUpdateInfoKey(options.install_config.channel_id.value_or(0)));
  oem::AddOemCounterBit(oem::OemCounter::GetInstance(), "kivo");
  return kInstSuccess;
}

bool Install::SetCobbletRegisteryPre() {
  InstallSession& session = GlobalConfig::GetInstance().session();
  MultiInst& mi = MultiInst::GetInstance();
  // The && chain stops at the first failure, so a failed SetInstallPath skips both registry
  // writes. One report with detail 0 covers whichever step failed.
  bool ok = mi.SetInstallPath(session.GetInstallDirectory()) &&
            base::RegWriteString(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentMain), L"PlaynookData",
                                 session.GetDataDirectory()) &&
            base::RegWriteQword(base::kHkeyCurrentUser, mi.GetRegistryKey(kComponentEmulator), L"BrandCode", 0);
  if (!ok) ReportFailure(kInstRegistryFailed, 0, "install impl pre");
  return ok;
}

bool Install::ReleaseUnzipTool() {
  // The embedded CUSTOM resource is written out to unzip_tool_path_. Any non-zero result is a
  // native error code, and it becomes the report's detail.
  uint32_t code = base::ExtractResourceToFile(base::CurrentModule(), L"103", unzip_tool_path_, L"CUSTOM");
  if (code == 0) return true;
  APP_LOG("ReleaseRC false, file path: {}, native code: {}", U8(unzip_tool_path_), code);
  ReportFailure(kInstArchiveToolFailed, static_cast<int32_t>(code), U8(unzip_tool_path_));
  return false;
}

int32_t Install::InstallComps() {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  InstallSession& session = GlobalConfig::GetInstance().session();
  // Components are handled in list order, and the front end is told the index i. A failed
  // component of another type is logged and reported, but the loop goes on. Only a failure of the
  // emulator component ends the stage.
  for (size_t i = 0; i < components_.size(); ++i) {
    const data::Component& c = components_[i];
    if (failed_components_.count(c.name)) {
      // Its download failed or its digest differs: it is neither extracted nor run.
      APP_LOG("skip component {}: not downloaded intact", c.name);
      continue;
    }
    // The name stays set while the component is extracted, checked and set up. It is emptied again
    // once the loop has finished.
    session.SetComponentInWork(c.name);
    component_install_start_time_ = SteadyNanos();
    // Each component extracts into <data directory>\Component\<name>. For example, with the data
    // directory D:\Data, a component named core goes to D:\Data\Component\core.
    const std::wstring folder = platform::machine::winpath::Join(
        platform::machine::winpath::Join(session.GetDataDirectory(), L"Component"), platform::text::Utf8ToWide(c.name));
    NotifyInstalling(i, c.type);
    APP_LOG("start install {}, {}", c.name, base::LogText(c.version));
    ReportStage(kStageComponentInstall, true, c.type, 0, 0);
    int32_t result = InstallComponent(c, folder);
    if (result != 0) APP_LOG("install component failed: {}, {}, err={}", c.name, base::LogText(c.version), result);
    else APP_LOG("install component success: {}, {}", c.name, base::LogText(c.version));
    // SteadyNanos counts nanoseconds, so dividing by 1,000,000 reports milliseconds. For example,
    // 2,500,000,000 ns is reported as 2500.
    ReportStage(kStageComponentInstall, false, c.type,
                static_cast<int>((SteadyNanos() - component_install_start_time_) / 1000000), result);
    if (c.type == kComponentEmulator) {
      if (result != 0) return result;
      // For the emulator component, MAIN_VERSION is written straight after a successful setup. A
      // failed write ends the stage with the registry code.
      if (!WriteMainVersionFile()) return kInstRegistryFailed;
    }
    // With install_ui set to 1, the archive is deleted even after a failed non-emulator component.
    // An emulator failure returns before this point and keeps its archive.
    if (options.install_ui == 1) {
      files::RemoveFile(ArchivePath(c));
    }
  }
  session.SetComponentInWork("");
  return kInstSuccess;
}

bool Install::WriteMainVersionFile() {
  const std::wstring versioned = MultiInst::GetInstance().GetComponentVersionPath(kComponentEmulator, false);
  const files::NativePath native = files::ToNative(versioned);
  // A version path that is empty or not a folder leaves nowhere to write the file, and the method
  // treats that as success.
  if (versioned.empty() || !files::IsFolder(native)) return true;
  const files::NativePath file = native / "MAIN_VERSION";
  const std::string version = GlobalConfig::GetInstance().session().GetMainVersion();
  // A file that was not written whole (a full or read-only drive) leaves the product without its
  // version: the install fails, as when the main version is not stored in the registry. The file
  // is replaced whole, so a failed write leaves no part of it; one whose folder was not synced
  // holds the version, as a written file does on Windows before it is flushed.
  std::error_code ec;
  switch (files::ReplaceFile(file, version, &ec, 0644)) {
    case files::ReplaceResult::kReplaced: return true;
    case files::ReplaceResult::kReplacedNotDurable:
      APP_LOG("main_version file written, its folder not synced: {}, {}", file.string(), ec.value());
      return true;
    // kUnchanged leaves the switch and is handled below as a failure, with ec's value as the
    // report's detail.
    case files::ReplaceResult::kUnchanged: break;
  }
  APP_LOG("[ERROR] create main_version file error: {}, {}", file.string(), ec.value());
  ReportFailure(kInstRegistryFailed, ec.value(), "main version file", file.string());
  return false;
}

int32_t Install::InstallComponent(const data::Component& component, const std::wstring& folder) {
  // The steps stop at the first failure, and each has its own code: extraction 5, integrity 9,
  // setup 3.
  if (!UnzipComponent(component, folder)) return kInstExtractFailed;
  APP_LOG("extract file success");
  if (!CheckComponentIntegrity(component, folder)) return kInstIntegrityFailed;
  if (!ExecuteSetup(component, folder)) return kInstSetupFailed;
  APP_LOG("execute setup success");
  return kInstSuccess;
}

bool Install::UnzipComponent(const data::Component& component, const std::wstring& folder) {
  const files::NativePath native_folder = files::ToNative(folder);
  const files::NativePath archive = files::ToNative(ArchivePath(component));
  platform::archive::ArchiveError last;
  // There are up to three attempts. Each one starts by clearing the target folder and loading the
  // tool afresh. A load failure fills last through the out-parameter, and a failed extraction
  // fills it from the returned error. Only the last attempt's error is reported.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (files::EntryExists(native_folder)) RemoveFolder(native_folder);
    auto tool = platform::archive::ArchiveTool::Load(platform::machine::ToNativePath(unzip_tool_path_), &last);
    if (tool) {
      auto error = tool->Extract(archive, native_folder);
      if (!error) return true;
      last = *error;
    }
    APP_LOG("extract file fail, error code: {}, error message: {}", last.code, last.message);
  }
  ReportFailure(kInstExtractFailed, last.code, last.message);
  return false;
}

bool Install::CheckComponentIntegrity(const data::Component& component, const std::wstring& folder) {
  // Only the emulator component is checked, against three files. Components of any other type pass
  // without a check.
  if (component.type != kComponentEmulator) return true;
  for (const wchar_t* name : {L"PlaynookLauncher.exe", L"Uninstall.exe", L"resources/icon/apk.ico"}) {
    // Names are joined with a backslash, so the icon path mixes separators, as in
    // ...\resources/icon/apk.ico.
    const std::wstring path = folder + L"\\" + name;
    if (!files::Exists(path)) {
      APP_LOG("{} not exist", U8(path));
      ReportFailure(kInstIntegrityFailed, 0, U8(path));
      return false;
    }
  }
  return true;
}

bool Install::ExecuteSetup(const data::Component& component, const std::wstring& folder) {
  const InstallerOptions& installer_options = GlobalConfig::GetInstance().options();
  // Every setup gets install and the two no-link switches. The emulator also gets install-engine
  // when the relate-engine flag is set. Any component gets no-create-service, with an empty value,
  // when auto_start_market is 0; an absent value counts as 1.
  std::map<std::string, std::string> options = {
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  if (component.type == kComponentEmulator && installer_options.HasFlag(kFlagRelateEngine)) {
    options["install-engine"] = "1";
  }
  if (GlobalConfig::GetInstance().EffectiveInstallConfig().auto_start_market.value_or(1) == 0) {
    options["no-create-service"] = "";
  }
  const std::wstring setup = folder + L"\\Setup.exe";
  uint32_t exit_code = 0;
  // No time limit, and no stop: a setup program ended half-way leaves its component half set up.
  uint32_t r = base::ShellExecuteAndWait(setup, base::BuildCommandLine(options), &exit_code, true, L"",
                                         base::kSwShowNormal, base::kInfiniteWait);
  // If the launch or the wait itself fails, that non-zero code is reported as is. Otherwise the
  // setup program's exit code decides, so whichever code is non-zero becomes the report's detail.
  if (r == 0) r = exit_code;
  if (r == 0) return true;
  ReportFailure(kInstSetupFailed, static_cast<int32_t>(r), "");
  APP_LOG("execute setup fail, code: {}", r);
  return false;
}

bool Install::SetCobbletRegisteryPost() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  InstallSession& session = config.session();
  MultiInst& mi = MultiInst::GetInstance();
  // -1 stands for no client type in the configuration.
  const int32_t configured = options.install_config.client_type.value_or(-1);
  bool written = true;
  // With no configured type, the type is derived from the list: 0 when it holds both a box and an
  // image component, otherwise 1. With a configured type, it is written only when GetClientType
  // gives -1. A type that is already stored is kept and counts as written.
  if (configured == -1) {
    bool has2 = false, has3 = false;
    for (const auto& c : components_) {
      has2 |= c.type == kComponentBox;
      has3 |= c.type == kComponentImage;
    }
    written = mi.SetClientType(has2 && has3 ? 0 : 1);
  } else if (mi.GetClientType() == -1) {
    written = mi.SetClientType(configured);
  }
  if (!written) {
    APP_LOG("[ERROR] set client type failed");
    ReportFailure(kInstRegistryFailed, 0, "install post", "ClientType");
    return false;
  }
  if (!mi.SetExperimentId(config.GetExpId())) {
    APP_LOG("[ERROR] set experiment id failed");
    ReportFailure(kInstRegistryFailed, 0, "install post", "ExperimentId");
    return false;
  }
  const std::string version = session.GetMainVersion();
  APP_LOG("SetMainVersion: {}", version);
  if (version.empty() || version == "1.0.0.0") {
    ReportFailure(kInstRegistryFailed, 0, "main version error", version);
    return false;
  }
  const std::wstring wide = platform::text::Utf8ToWide(version);
  if (RetryCall([&] { return mi.SetMainVersion(wide); }, 3, 500)) return true;
  APP_LOG("[ERROR] SetMainVersion failed: {}", version);
  ReportFailure(kInstRegistryFailed, 0, "install post");
  return false;
}

void Install::WriteProductUninstallEntry() {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  InstallSession& session = GlobalConfig::GetInstance().session();
  // The stage's result does not depend on it, but a missing entry is told.
  if (!RegisterUninstall(platform::text::Utf8ToWide(session.GetMainVersion()),
                         options.HasFlag(kFlagRelateEngine))) {
    APP_LOG("[ERROR] write uninstall entry failed");
    ReportFailure(kInstRegistryFailed, 0, "uninstall entry");
  }
}

void Install::SetCobbletAutoStartSwitch() {
  // An absent auto_start_market counts as 1. Any non-zero value gives 1, and 0 gives 0.
  const int s = GlobalConfig::GetInstance().EffectiveInstallConfig().auto_start_market.value_or(1) != 0 ? 1 : 0;
  if (!base::RegWriteQword(base::kHkeyLocalMachine, MultiInst::GetInstance().GetSettingsRegistryKey(),
                           L"CobbletAutoStartSwitch", static_cast<uint64_t>(s))) {
    // A failed registry write is only logged, and SetAppStoreAutoStartSwitch still gets the same
    // value.
    APP_LOG("[ERROR] write CobbletAutoStartSwitch failed");
  }
  SetAppStoreAutoStartSwitch(s);
}
