#include "src/boot/initialize.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/transport_mgr.h"
#include "platform/cmdline/option_parser.h"
#include "platform/facts/cpu.h"
#include "platform/files/no_follow_file.h"
#include "platform/files/remove.h"
#include "platform/machine/machine.h"
#include "platform/net/curl_handles.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/boot/window_kit.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/client_environment.h"
#include "src/common/base/exe_path.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/security_util.h"
#include "src/common/base/system_info.h"
#include "src/common/base/task_runner.h"
#include "src/common/feedback/crash_handler.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/mirel_dulo.h"
#include "src/common/report/report_params.h"
#include "src/common/report/reporter.h"
#include "src/common/sysinfo/disk_info.h"
#include "src/common/sysinfo/graphics_info.h"
#include "src/events/event_sinks.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"
#include "src/impl/install_directory.h"
#include "src/impl/install_interface.h"
#include "src/tool/app_info_fetcher.h"
#include "src/tool/auto_continue_install.h"
#include "src/tool/feedback.h"
#include "src/tool/firewall_rule.h"
#include "src/tool/shell_integration.h"
#include "src/wrapper/feedback_actions.h"

namespace {

std::atomic<int64_t> g_process_start_ns{0};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The SDK's RSA public key is a setting: PLAYNOOK_ANALYTICS_RSA_PUBLIC_KEY_FILE names a PEM file
// that replaces the built-in key (tests use their own key pair).
void ApplyAnalyticsKeySetting() {
  const char* file = std::getenv("PLAYNOOK_ANALYTICS_RSA_PUBLIC_KEY_FILE");
  if (!file || !*file) return;
  constexpr std::size_t kMaxKeyFileSize = 64 * 1024;
  std::string pem;
  if (platform::files::ReadNamedFile(file, kMaxKeyFileSize, &pem) && !pem.empty()) {
    Vintor::SetRsaPublicKeyPem(pem);
  } else {
    APP_LOG("analytics public key file unreadable: {}", file);
  }
}

// Second-level address translation: the processor's "ept" (Intel) or "npt" (AMD) flag.
bool SecondLevelAddressTranslation() {
  const platform::facts::KernelCpuFlags flags = platform::facts::ReadKernelCpuFlags();
  return flags.Has("ept") || flags.Has("npt");
}

// The machine facts of the client environment come from the detection layer: the largest
// usable drive, the OpenGL facts and the device-id bridge.
void InstallClientEnvironmentSources() {
  ClientEnvironmentSources sources;
  sources.largest_drive_free_bytes = [] { return base::GetLargestUsableDrive().free_bytes; };
  sources.graphics = [](std::string* vendor, std::string* renderer) {
    GraphicInfoDetector& detector = GraphicInfoDetector::GetInstance();
    detector.WaitOpenglInfo();
    *vendor = detector.vendor_class;
    *renderer = detector.opengl_renderer;
  };
  sources.channel_guid = [] { return mirel_dulo::MirelDulo::GetChannelGuid(); };
  sources.channel_mirel_id = [] { return mirel_dulo::MirelDulo::GetChannelMirelId(); };
  SetClientEnvironmentSources(std::move(sources));
}

std::string CommandLineText() {
  std::string out;
  for (const auto& arg : platform::cmdline::CurrentProcessArguments()) {
    if (!out.empty()) out += ' ';
    const std::string a = platform::text::WideToUtf8(arg);
    out += a.find_first_of(" \t\"") == std::string::npos && !a.empty() ? a : "\"" + a + "\"";
  }
  return out;
}

// Readies, beside the steps before the first request and the window kit's start, what they
// would otherwise wait for: libcurl's set-up (OpenSSL's), the skin unpacked and the window kit's
// libraries (loading those takes about as long as the steps). A silent run loads the kit's for
// nothing, off this thread, and touches no display. One job, in this order: while a library
// loads, the loader's lock holds every other load, symbol look-up and thread start (libcurl's
// set-up among them, which the first request waits for), so its thread starts here, after the
// log's. Whoever needs one of them first waits for it, or readies it when the job has not begun.
void StartReadyingLibraries() {
  base::ProbeRunner().Post([] {
    platform::net::InitializeCurl();
    PrepareWindowKit();
    ui::LoadLibraries();
  });
}

}  // namespace

bool WantsWindow(GlobalConfig& config) {
  return config.options().install_config.install_mode.value_or(0) != 2 || config.IsStoreInstalledNotFully();
}

void SaveDeviceGuidValue(const std::string& device_guid) {
  const std::wstring key = MultiInst::GetInstance().GetEnvRegistryKey();
  const std::wstring value = platform::text::Utf8ToWide(device_guid);
  base::RegWriteString(base::kHkeyLocalMachine, key, L"svid", value);
  base::RegWriteString(base::kHkeyCurrentUser, key, L"svid", value);
}

void ReportEnvStatus(const std::string& source) {
  EventParams params{
      {"source", source},
      {"hyperv_state", std::to_string(base::GetHyperVState())},
      {"vt_state", base::IsVirtualisationFirmwareEnabled() ? "1" : "0"},
      {"vt_support", std::to_string(base::IsCpuVtSupported())},
      {"ept_state", SecondLevelAddressTranslation() ? "1" : "0"},
      {"base_board_vendor", base::GetBaseBoardVendor()},
      {"exit_code", MultiInst::GetInstance().GetMsSdkDownRet()},
  };
  cobblet_report::Reporter::Instance().Report("env_status", params);
}

void EnvStatusThreadProc() { ReportEnvStatus("PlaynookInstaller.exe"); }

void RemoveInstallResources() {
  const std::wstring folder = MultiInst::GetInstance().GetTempSubPath(TempFolder::kInstallResources);
  platform::files::RemoveTree(folder);
}

bool Initialize() {
  AppLogger::GetInstance().Start("cobblet_install");
  StartReadyingLibraries();
  // A failing hive says which one and why (SQLite's message), whoever asked for the value.
  platform::registry::SetFailureSink([](const std::string& message) { APP_LOG("registry: {}", message); });
  APP_LOG("[cmd]: {}", CommandLineText());
  APP_LOG("[Architecture]: {}", base::GetArchitectureName(false));
  MultiInst::GetInstance().Init(L"Playnook");

  // Before the first request that carries the client environment (the configuration's).
  InstallClientEnvironmentSources();
  InstallBackendHooks();
  InstallDirectoryHooks();
  InstallAutoContinueHooks();
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  InstallSession& session = config.session();
  config.Init();

  AddFirewallRule(kInstallerFirewallRuleName, base::GetExePath());

  ApplyAnalyticsKeySetting();
  InstallEventSinks();
  cobblet_report::InitReporter();
  g_process_start_ns = NowNanos();
  ReportStage(0, true, 0, 0, 0);
  feedback::InstallCrashHandler();
  // The window kit: started only for a run that may show a window (or the existing-install
  // dialog), then given the skin.
  if (WantsWindow(config)) StartWindowKit();
  PrepareWindowKit();
  SetFeedbackActions(MakeFeedbackToolActions());

  ipc::IpcContext::Instance().Init(options.install_action == 1 ? ipc::kPralInstallerDownloader : ipc::kPralInstaller);

  if (!config.IsStoreInstalled()) {
    const uint64_t channel = options.install_config.channel_id.value_or(0);
    int error = 0;
    const base::NamedMutexResult mutex =
        AcquireInstallerMutex(channel, options.install_action, base::IsProcessElevated(), &error);
    if (mutex == base::NamedMutexResult::kAlreadyExists) {
      APP_LOG("another installer is installing, install mode {}", options.install_config.install_mode.value_or(0));
      if (options.install_config.install_mode.value_or(0) != 2) ShowExistingInstallDialog(options.sdk_product);
      ErrorDetail detail;
      detail.error_code = 101;
      ReportError(detail);
      return false;
    }
    if (mutex == base::NamedMutexResult::kError) {
      // Not knowing whether another installer runs is no reason to run beside it: an error.
      bool global = false;
      const std::string name = InstallerMutexName(channel, options.install_action, base::IsProcessElevated(), &global);
      APP_LOG("create installer mutex fail: {}, error {} ({})", name, error, std::strerror(error));
      ErrorDetail detail;
      detail.error_code = kInstMutexFailed;
      detail.detail_code[0] = error;
      detail.error_message[0] = name;
      ReportError(detail);
      session.exit_code = kInstMutexFailed;
      return false;
    }
  }
  RemoveInstallResources();
  return true;
}

void Uninitialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int64_t start = g_process_start_ns.load();
    const int64_t duration_ms = start ? (NowNanos() - start) / 1000000 : 0;
    ReportStage(0, false, 0, static_cast<int>(duration_ms), 0);
    ipc::IpcContext::Instance().Uninit(true);
    base::ProbeRunner().Shutdown(kProbeWait);
    if (!feedback::ShutdownDiagnosis(kDiagnosisWait)) APP_LOG("diagnosis still running at shutdown");
    RemoveFirewallRule(kInstallerFirewallRuleName);
    // The probe runner's shutdown above has waited for the environment probe already.
    cobblet_report::ShutdownReporter(std::chrono::milliseconds(0));
    Vintor::TransportMgr::GetInstance().Stop();
    AppLogger::GetInstance().Stop();
  });
}
