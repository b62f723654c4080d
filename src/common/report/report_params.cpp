/*
 * Builds what the analytics facade needs at start-up: the SDK configuration, a map of parameters
 * fixed for the process, and a map of getters called again at each event. InitReporter is the
 * entry point. It fills all three, hands them to Reporter::Init, and only then posts a one-time
 * background probe. That probe writes the Hyper-V and virtualisation states under the product key
 * and fetches graphics information, which the hyperv_enable, vt_enable and graphics getters read
 * later; until it has run, those getters report empty or stale values. Per-process caches (CPU
 * instruction code, q36, bus-type query) sit behind their own mutex or once-flag, so concurrent
 * first callers ask only once.
 */
#include "src/common/report/report_params.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/display/display.h"
#include "platform/facts/cpu.h"
#include "platform/facts/firmware.h"
#include "platform/facts/memory.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/device_id.h"
#include "src/common/base/guid.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/process_util.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/system_info.h"
#include "src/common/base/task_runner.h"
#include "libs/xxtea/xxtea.h"
#include "src/common/mirel_dulo.h"
#include "src/common/sysinfo/disk_info.h"
#include "src/common/sysinfo/graphics_info.h"
#include "src/common/sysinfo/security_software.h"
#include "src/common/wifi_helper.h"

namespace {

std::string U8(const std::wstring& w) { return platform::text::WideToUtf8(w); }

std::wstring ProductKey() { return MultiInst::GetInstance().GetRegistryKey(kComponentMain); }
std::wstring EmulatorKey() { return MultiInst::GetInstance().GetRegistryKey(kComponentEmulator); }

// Sign-extends before storing, so -1 is written as all ones and StateText's low 32 bits read it
// back as -1.
bool WriteState(const std::wstring& product_key, const wchar_t* name, int32_t state) {
  return base::RegWriteQword(base::kHkeyLocalMachine, product_key, name,
                             static_cast<uint64_t>(static_cast<int64_t>(state)));
}

// "HyperVState"/"VtState": low 32 bits in signed decimal, empty while not written (-2).
std::string StateText(const wchar_t* name) {
  uint64_t raw = base::RegReadQword(base::kHkeyLocalMachine, ProductKey(), name, static_cast<uint64_t>(-2));
  // Only the low 32 bits count. A missing value yields the default 0xFFFFFFFFFFFFFFFE, whose low
  // half is -2, so it reports as the empty string; a stored 1 reports as "1".
  int32_t v = static_cast<int32_t>(static_cast<uint32_t>(raw));
  return v == -2 ? std::string() : std::to_string(v);
}

std::string SignedQword(base::RegRoot root, const std::wstring& key, const wchar_t* name, int64_t def) {
  // The unsigned read is printed signed, so a default of -1 passes through as 0xFFFFFFFFFFFFFFFF
  // and comes back as "-1".
  return std::to_string(static_cast<int64_t>(base::RegReadQword(root, key, name, static_cast<uint64_t>(def))));
}

std::mutex g_cpu_instruction_mu;
std::optional<int32_t> g_cpu_instruction;  // guarded by g_cpu_instruction_mu

// Which of AVX, AVX2, AES and MOVBE the processor has, as the report codes them: asked once
// per process.
int32_t CpuSpecialInstruction() {
  // The lock is held across both CPUID queries, so concurrent first callers ask the processor once
  // and all get the same code.
  std::lock_guard<std::mutex> lock(g_cpu_instruction_mu);
  if (!g_cpu_instruction) {
    // Passed as the leaf-1 ECX and leaf-7 EBX words that CpuSpecialInstructionCode tests.
    const uint32_t leaf1_ecx = platform::facts::CpuidIfSupported(1)[2];
    const uint32_t leaf7_ebx = platform::facts::CpuidIfSupported(7)[1];
    g_cpu_instruction = param::CpuSpecialInstructionCode(leaf1_ecx, leaf7_ebx);
  }
  return *g_cpu_instruction;
}

std::string BusTypeText() {
  static std::once_flag once;
  // The query runs once per process, only for its effect; each call then prints what
  // LastImageDiskBusType holds without asking again.
  std::call_once(once, [] { base::GetImageDiskBusType(); });
  return std::to_string(base::LastImageDiskBusType());
}

std::mutex g_q36_mu;
std::string g_q36;  // guarded by g_q36_mu

}  // namespace

namespace param {

const std::string& InstallerAppKey() {
  static const std::string key = [] {
    // A set, non-empty variable replaces the built-in default; the choice is made at the first
    // call and kept, so later changes to the variable have no effect.
    const char* v = std::getenv("PLAYNOOK_ANALYTICS_APP_KEY");
    return std::string(v && *v ? v : "PNINSTALLER2026A");
  }();
  return key;
}

void InitVintorConfig(VintorConfig& config) {
  config.app_key = InstallerAppKey();
  // Debug is on only when the value is exactly 1; a missing value reads as 0.
  config.debug = base::RegReadQword(base::kHkeyLocalMachine, ProductKey(), L"DEV_enable_vintor_debug", 0) == 1;
  config.data_dir = U8(MultiInst::GetInstance().GetAppDataSubPath(AppDataFolder::kDb, true));
}

void GetCpuVendorModel(std::string& vendor, std::string& model) {
  // Starts as kUnknown, so if GetCpuInfo leaves it unchanged the vendor reports as "Unknown".
  base::CpuVendor v = base::CpuVendor::kUnknown;
  base::GetCpuInfo(&v, &model);
  switch (v) {
    case base::CpuVendor::kIntel: vendor = "Intel"; break;
    case base::CpuVendor::kAmd: vendor = "AMD"; break;
    case base::CpuVendor::kOther: vendor = "Other"; break;
    case base::CpuVendor::kQualcomm: vendor = "Qualcomm"; break;
    default: vendor = "Unknown"; break;
  }
}

std::string ReadOaid(int32_t kind) {
  std::string stored = MultiInst::GetInstance().GetVmDiskSetting(kind);
  // Either an empty stored value or an empty device GUID gives an empty result before any
  // decryption is tried.
  if (stored.empty()) return {};
  std::string guid = base::pral_guid::GetDeviceGuid();
  if (guid.empty()) return {};
  return base::XxteaDecryptFromBase64(stored, guid);
}

void InitCommonParams(EventParams& params) {
  const base::SystemInfo& info = base::GetProcessSystemInfo();
  params["architecture"] = base::GetArchitectureName(false);
  params["architecture_machine"] = base::GetArchitectureName(true);
  params["biz_id"] = "Playnook";
  // The standard library may report 0 here when it cannot tell, while logic_cpu_core_number comes
  // from the system info.
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  params["logic_cpu_core_number"] = std::to_string(info.logical_processor_count);
  std::wstring manufacturer =
      base::RegReadString(base::kHkeyLocalMachine, L"HARDWARE\\DESCRIPTION\\System\\BIOS", L"SystemManufacturer", L"");
  std::string manufacturer_u8 = U8(manufacturer);
  if (manufacturer_u8.empty()) {
    // No BIOS key in the registry stand-in: the firmware's own record says the same.
    auto vendor = platform::facts::DmiValue(platform::facts::DmiField::kSystemVendor).value_or("");
    // Keeps only the first line; with no newline, find returns npos and substr keeps the whole
    // value.
    manufacturer_u8 = vendor.substr(0, vendor.find('\n'));
  }
  params["windows_manufacturer"] = manufacturer_u8;
  params["pral_guid"] = base::pral_guid::GetDeviceGuid();
  params["locale"] = U8(base::GetUserLocaleName());
  params["system_type"] = "windows";
  params["system_version"] = base::GetOsVersionString();
  params["physical_memory"] = std::to_string(info.physical_memory_gb);
  // A fresh GUID each time InitCommonParams runs, so each initialisation starts a new session.
  params["session_id"] = base::NewGuidString();
  params["install_source"] = U8(base::RegReadString(base::kHkeyLocalMachine, ProductKey(), L"InstallSource", L""));
  std::string vendor, model;
  GetCpuVendorModel(vendor, model);
  params["cpu_vendor"] = vendor;
  params["cpu_model"] = model;
  base::PowerStatus power;
  // Defaults set before the query: if GetPowerStatus fills nothing in, the report says ac_status
  // 255 and laptop 0.
  power.ac_line_status = 255;
  power.has_battery = false;
  base::GetPowerStatus(&power);
  params["laptop"] = power.has_battery ? "1" : "0";
  params["ac_status"] = std::to_string(power.ac_line_status);
  params["opengl_demo_enable"] = std::to_string(GetOpenglDemoResult());
  params["image_type"] = std::to_string(MultiInst::GetInstance().GetVmDiskImageState());
  params["win_oaid"] = ReadOaid(1);
  // Kind numbers pair with names as written: 3 is mobile_oaid and 2 is pc_oaid.
  params["mobile_oaid"] = ReadOaid(3);
  params["pc_oaid"] = ReadOaid(2);
  params["pc_old_oaid"] = ReadOaid(4);
}

// Two decimals: 1.25 gives "1.25", 1.0 gives "1.00".
std::string FormatDpi(double scale) { return fmt::format("{:.2f}", scale); }

std::string ComputeScreenInch(int width_mm, int height_mm) {
  // Widened before squaring. For example, 344 by 194 mm gives 118336 + 37636 = 155972, whose root
  // of about 394.93 mm over 25.4 is "15.5".
  long long sum = static_cast<long long>(width_mm) * width_mm + static_cast<long long>(height_mm) * height_mm;
  return fmt::format("{:.1f}", std::sqrt(static_cast<double>(sum)) / 25.4);
}

void ResetCpuSpecialInstructionForTesting() {
  std::lock_guard<std::mutex> lock(g_cpu_instruction_mu);
  g_cpu_instruction.reset();
}

int32_t CpuSpecialInstructionCode(uint32_t leaf1_ecx, uint32_t leaf7_ebx) {
  // Each feature adds its own power of ten, so the decimal digits act as flags: AVX and AES alone
  // give 101, and all four give 1111.
  int32_t code = 0;
  if (leaf1_ecx & (1u << 28)) code += 1;     // AVX
  if (leaf7_ebx & (1u << 5)) code += 10;     // AVX2
  if (leaf1_ecx & (1u << 25)) code += 100;   // AES
  if (leaf1_ecx & (1u << 22)) code += 1000;  // MOVBE
  return code;
}

void InitVolatileParams(ParamGetters& g) {
  auto version = [](ComponentType type) {
    // Captures the component type by value; each getter reads the version at event time, not at
    // start-up.
    return [type] { return U8(MultiInst::GetInstance().GetComponentVersion(type)); };
  };
  g["qirvano_version"] = version(kComponentQirvano);
  g["main_version"] = [] { return U8(MultiInst::GetInstance().GetMainVersion()); };
  g["wendle_version"] = version(kComponentBox);
  g["applet_version"] = version(kComponentZelqRuntime);
  g["cobblet_version"] = version(kComponentEmulator);
  g["image_version"] = version(kComponentImage);
  g["client_type"] = [] {
    int32_t t = MultiInst::GetInstance().GetClientType();
    // -1 means no client type and is sent as empty.
    return t == -1 ? std::string() : std::to_string(t);
  };
  g["hyperv_enable"] = [] { return StateText(L"HyperVState"); };
  g["vt_enable"] = [] { return StateText(L"VtState"); };
  // The unsigned cast prints a negative channel id as its unsigned value, so -1 becomes
  // "4294967295".
  g["media_channel"] = [] { return std::to_string(static_cast<uint32_t>(MultiInst::GetInstance().GetChannelId())); };
  g["dpi"] = [] {
    std::string stored = U8(base::RegReadString(base::kHkeyCurrentUser, EmulatorKey(), L"CurrentDpi", L""));
    // A stored value wins over the live screen. Otherwise it is the logical DPI over 96: 144 gives
    // "1.50", and no screen gives "0.00".
    if (!stored.empty()) return stored;
    auto screen = platform::display::PrimaryScreen();
    return FormatDpi(screen ? static_cast<float>(screen->logical_dpi_x) / 96.0f : 0.0f);
  };
  g["screen_inch"] = [] {
    auto screen = platform::display::PrimaryScreen();
    if (!screen) return std::string("-1");
    return ComputeScreenInch(screen->width_mm, screen->height_mm);
  };
  g["resolution"] = [] {
    auto screen = platform::display::PrimaryScreen();
    return screen ? fmt::format("{}x{}", screen->width_px, screen->height_px) : std::string("0x0");
  };
  g["imei"] = [] { return std::string(); };
  g["login_openid"] = [] { return std::string(); };
  g["login_type"] = [] { return std::string(); };
  g["region"] = [] { return std::string("CN"); };
  g["memory_avail_phys"] = [] {
    auto bytes = platform::facts::ReadMemoryInfo().available_bytes;
    // Whole MiB by shifting out 20 bits, so 8589934592 bytes gives "8192MB"; an unknown amount
    // sends DEFAULT_VALUE.
    return bytes ? fmt::format("{}MB", *bytes >> 20) : std::string("DEFAULT_VALUE");
  };
  g["graphics_type"] = [] { return GraphicInfoDetector::GetInstance().opengl_renderer; };
  g["graphics_vendor"] = [] { return GraphicInfoDetector::GetInstance().vendor_class; };
  g["opengl_version"] = [] { return GraphicInfoDetector::GetInstance().opengl_version; };
  g["graphics_driver_version"] = [] { return GraphicInfoDetector::GetInstance().driver_version; };
  g["graphics_driver_publish_date"] = [] { return GraphicInfoDetector::GetInstance().driver_publish_date; };
  g["graphics_card_count"] = [] { return std::to_string(GraphicInfoDetector::GetInstance().card_count); };
  g["second_graphics_type"] = [] { return GraphicInfoDetector::GetInstance().second_renderer; };
  g["second_graphics_vendor"] = [] { return GraphicInfoDetector::GetInstance().second_vendor; };
  g["second_graphics_driver_version"] = [] { return GraphicInfoDetector::GetInstance().second_driver_version; };
  g["second_graphics_driver_publish_date"] = [] {
    return GraphicInfoDetector::GetInstance().second_driver_publish_date;
  };
  g["vdi_disc_type"] = [] { return std::to_string(base::GetVdiImageDiscType()); };
  g["vdi_disk_bus_type"] = [] { return BusTypeText(); };
  g["cpu_special_instruction"] = [] { return std::to_string(static_cast<uint32_t>(CpuSpecialInstruction())); };
  g["security_software_type"] = [] { return std::to_string(GetSecuritySoftwareType()); };
  // Adds q36, guid, dulo40 and dulo32 to the same map.
  InitMirelDuloGuid(g);
  g["is_system_tray_mode"] = [] {
    return SignedQword(base::kHkeyCurrentUser, EmulatorKey(), L"is_system_tray_mode", -1);
  };
  g["image_boot_count"] = [] {
    return SignedQword(base::kHkeyCurrentUser, MultiInst::GetInstance().GetEnvRegistryKey(), L"ImageBootCount", 0);
  };
  g["virtual_engine_type"] = [] {
    return SignedQword(base::kHkeyCurrentUser, EmulatorKey(), L"VirtualEngineType", 0);
  };
  g["wifi"] = [] { return GetWifiSsidText(); };
}

void InitMirelDuloGuid(ParamGetters& g) {
  g["q36"] = [] {
    std::lock_guard<std::mutex> lock(g_q36_mu);
    // Cached only once non-empty: an empty result is asked for again at the next event.
    if (g_q36.empty()) g_q36 = mirel_dulo::MirelDulo::GetMirelId();
    return g_q36;
  };
  g["guid"] = [] { return base::pral_guid::GetDeviceGuid(); };
  g["dulo40"] = [] { return std::string(); };
  g["dulo32"] = [] { return std::string(); };
}

bool SaveVtState(int32_t state) { return WriteState(ProductKey(), L"VtState", state); }

void DetectVirtualizationStates() { DetectVirtualizationStates(ProductKey(), GraphicInfoDetector::GetInstance()); }

void DetectVirtualizationStates(const std::wstring& product_key, GraphicInfoDetector& detector) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // This platform is never Windows 7: the driver probe is not needed.
  int32_t hyperv = base::GetHyperVState();
  // -1 from GetHyperVState leaves the stored HyperVState as it was.
  if (hyperv != -1) WriteState(product_key, L"HyperVState", hyperv);
  bool have_state = true;
  int32_t vt = 1;
  // With Hyper-V at 1, VtState is stored as 1 without asking the CPU. Otherwise an
  // IsCpuVtSupported of -1 skips the write, and any other answer stores 1 only when IsVtEnabled
  // returns exactly 1.
  if (hyperv != 1) {
    if (base::IsCpuVtSupported() == -1) have_state = false;
    else vt = base::IsVtEnabled() == 1 ? 1 : 0;
  }
  if (have_state) WriteState(product_key, L"VtState", vt);
  // Graphics information comes last, after the registry writes, on the probe's thread.
  detector.FetchOpenglInfo();
}

}  // namespace param

namespace cobblet_report {
namespace {

// The environment-state probe: a tracked job of the background-probe runner; shutdown waits for
// it with a bound (it ends about half a second after start-up). What it uses (the registry, the
// graphics detector) is never destroyed, so a probe that outlives the wait is harmless.
base::TrackedJobs<>& EnvironmentProbe() {
  // Allocated and never freed, so the tracker outlives static destruction and a probe still
  // running at exit finds it.
  static auto* probe = new base::TrackedJobs<>;
  return *probe;
}
std::mutex& EnvironmentProbeMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// What the probe runs in place of the detection (tests); guarded by EnvironmentProbeMutex.
std::function<void()>& EnvironmentProbeBody() {
  static auto* body = new std::function<void()>;
  return *body;
}
// Once per process (until a test resets it); guarded by EnvironmentProbeMutex.
bool& EnvironmentProbeStarted() {
  static bool started = false;
  return started;
}

}  // namespace

void InitReporter() {
  VintorConfig config;
  // Fixed values first; InitVintorConfig then overwrites app_key, debug and data_dir, so debug =
  // false is only the fallback.
  config.uploader_type = 1;
  config.use_storage = true;
  config.stop_wait_ms = 1000;
  config.debug = false;
  param::InitVintorConfig(config);
  EventParams common;
  param::InitCommonParams(common);
  ParamGetters getters;
  param::InitVolatileParams(getters);
  // The facade is initialised before the probe is posted, and again on every call to InitReporter.
  Reporter::Instance().Init(config, common, getters);
  std::function<void()> body;
  {
    std::lock_guard<std::mutex> lock(EnvironmentProbeMutex());
    // A repeated InitReporter reinitialises the facade but returns here without starting a second
    // probe.
    if (EnvironmentProbeStarted()) return;
    EnvironmentProbeStarted() = true;
    // The body is copied under the lock, so a later SetEnvironmentProbeForTesting does not race
    // with this run.
    body = EnvironmentProbeBody();
  }
  // The detection takes the product's key and the detector now: the product's set-up may change
  // on this thread while it runs.
  if (!body) {
    // The key is copied by value; the detector is captured by reference to the process-wide
    // instance.
    body = [key = ProductKey(), &detector = GraphicInfoDetector::GetInstance()] {
      param::DetectVirtualizationStates(key, detector);
    };
  }
  // The StopCheck is ignored: the probe cannot be cut short, only waited for.
  EnvironmentProbe().Post(base::ProbeRunner(), [body = std::move(body)](const base::StopCheck&) { body(); });
}

void ShutdownReporter(std::chrono::milliseconds probe_wait) {
  // A wait that runs out is only logged; the worker is stopped either way.
  if (!EnvironmentProbe().Wait(probe_wait)) APP_LOG("environment probe still runs after {} ms", probe_wait.count());
  Reporter::Instance().StopWorker();
}

void SetEnvironmentProbeForTesting(std::function<void()> probe) {
  std::lock_guard<std::mutex> lock(EnvironmentProbeMutex());
  EnvironmentProbeBody() = std::move(probe);
}

void ResetEnvironmentProbeForTesting() {
  std::lock_guard<std::mutex> lock(EnvironmentProbeMutex());
  // Clears only the started flag; a body set by SetEnvironmentProbeForTesting stays in place.
  EnvironmentProbeStarted() = false;
}

}  // namespace cobblet_report
