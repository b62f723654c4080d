// The throttle's last collection time is an atomic (the tool runs on the UI thread, the
// diagnosis on the tool's runner). ShutdownDiagnosis raises the stop flag the job asks between
// its steps and during its upload, then waits for it with a deadline.
#include "src/tool/feedback.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "platform/machine/win_path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/clipboard_writer.h"
#include "src/common/base/device_id.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/string_conv.h"
#include "src/common/base/system_info.h"
#include "src/common/base/task_runner.h"
#include "src/common/feedback/diagnosis.h"
#include "src/common/sysinfo/gpu_adapters.h"
#include "src/global_config.h"

namespace feedback {
namespace {

// 60 s times 10,000,000 ticks per second; the throttle divides by this, so collections less than a
// minute apart count as one.
constexpr std::int64_t kTicksPerMinute = 600000000;  // 100 ns ticks

// The process-wide diagnosis state: the tracked jobs, three test hooks, the stop flag and the tick
// time of the last collection started.
struct State {
  std::mutex mutex;  // guards the members below but the atomics
  base::TrackedJobs<> diagnoses;
  std::function<std::int64_t()> clock;
  std::function<void(const DiagnosisTaskRecord&)> job;
  std::function<void(const std::wstring&)> opener;
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> last_collection{0};
};

// Allocated once and never deleted, so no destructor runs at exit while a diagnosis job may still
// use it.
State& Diagnosis() {
  static State* state = new State;
  return *state;
}

// Wall-clock ticks of 100 ns since the epoch, or the test clock when one is set; the clock is
// copied under the lock and called outside it.
std::int64_t NowTicks() {
  std::function<std::int64_t()> clock;
  {
    std::lock_guard lock(Diagnosis().mutex);
    clock = Diagnosis().clock;
  }
  if (clock) return clock();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
}

base::TaskRunner& Runner() {
  static auto* const runner = new base::TaskRunner("diagnosis", 1, 2);
  return *runner;
}

// Returned by value, so the lock is not held while the caller posts or waits.
base::TrackedJobs<> Diagnoses() {
  std::lock_guard lock(Diagnosis().mutex);
  return Diagnosis().diagnoses;
}

// Only web links are opened: a link from the backend that names a local program or another
// scheme would make the shell start something else.
bool IsWebLink(const std::wstring& link) {
  for (std::wstring_view scheme : {std::wstring_view(L"http://"), std::wstring_view(L"https://")}) {
    if (link.size() > scheme.size() && platform::text::EqualsNoCase(link.substr(0, scheme.size()), scheme)) {
      return true;
    }
  }
  return false;
}

void OpenLink(const std::wstring& link) {
  if (!IsWebLink(link)) {
    APP_LOG("refuse to open link {}: not http or https", base::WideToUtf8(link));
    return;
  }
  std::function<void(const std::wstring&)> opener;
  {
    std::lock_guard lock(Diagnosis().mutex);
    opener = Diagnosis().opener;
  }
  if (opener) {
    opener(link);
    return;
  }
  platform::process::StartOptions options;
  options.de_elevate = true;  // the desktop user's browser, not root's
  const platform::process::StartResult started = platform::process::ShellOpen(link, L"", options);
  // A start failure is only logged; the caller learns nothing of it.
  if (!started.process) APP_LOG("open link fail, error {}", started.error);
}

// Empty customInfo fields are sent as the text null.
std::string OrNull(const std::string& value) { return value.empty() ? "null" : value; }

}  // namespace

std::string MakeDiagnosisRemotePath(const std::string& timestamp) {
  // Ticks to whole seconds (10,000,000 per second): 17,000,000,005,000,000 ticks give
  // 1,700,000,000 s. The date folder uses local time.
  const std::time_t now = static_cast<std::time_t>(NowTicks() / 10000000);
  return fmt::format("playnook/diagnosis/{:%Y/%m/%d}/{}/{}.7z", fmt::localtime(now), base::pral_guid::GetDeviceGuid(),
                     timestamp);
}

std::string GetErrorCodeText() {
  // Only the exit code varies; the four detail codes are always written as 0.
  return fmt::format("code-{}-d0-0-d1-0-d2-0-d3-0", GlobalConfig::GetInstance().session().exit_code.load());
}

void DiagnosisTask(const DiagnosisTaskRecord& task) {
  const auto stop = [] { return Diagnosis().stopping.load(); };
  // Both steps get the stop flag; a stop between them skips uploading a package already collected.
  diagnosis::Collect(task.package_path, {}, stop);
  if (stop()) return;
  diagnosis::Upload(task.remote_path, task.package_path, stop);
}

std::string CollectAndUploadDiagnosis() {
  const std::int64_t now = NowTicks();
  const std::string timestamp = std::to_string(now);
  // Within a minute of the last collection only the path is returned, for a package that will not
  // be made: last 0 and now 500,000,000 ticks give 0 minutes. A clock that went back also gives 0
  // or less and skips.
  if ((now - Diagnosis().last_collection.load()) / kTicksPerMinute <= 0) return MakeDiagnosisRemotePath(timestamp);
  // Stamped before posting, so a post that fails still counts for the throttle.
  Diagnosis().last_collection = now;
  DiagnosisTaskRecord task;
  task.remote_path = MakeDiagnosisRemotePath(timestamp);
  // The package is named by the same tick timestamp as the remote path, in the product's temporary
  // root folder.
  task.package_path = platform::machine::winpath::Join(MultiInst::GetInstance().GetTempSubPath(TempFolder::kRoot),
                                              base::Utf8ToWide(fmt::format("PlaynookDiagnosis-{}.7z", timestamp)));
  std::function<void(const DiagnosisTaskRecord&)> job;
  {
    std::lock_guard lock(Diagnosis().mutex);
    job = Diagnosis().job;
  }
  if (!job) job = DiagnosisTask;
  // Nothing is posted once ShutdownDiagnosis raised the stop flag, yet the remote path is still
  // returned.
  const bool posted = !Diagnosis().stopping.load() &&
                      Diagnoses().Post(Runner(), [job, task](const base::StopCheck&) { job(task); });
  if (!posted) APP_LOG("diagnosis not started: shutting down or busy");
  return task.remote_path;
}

void CopyDiagnosisInfo(const std::string& remote_path, const std::string& error_text) {
  // Remote path, channel id and error text, one per line.
  const std::string summary = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path,
                                          MultiInst::GetInstance().GetChannelId(), error_text);
  try {
    base::clipboard::SetText(summary);
  } catch (const base::clipboard::ClipboardException&) {
    // The summary is a convenience: without a clipboard nothing is copied.
  }
}

void OpenFeedbackLink(const std::string& link, bool collect_diagnosis) {
  // The link opens first; the path copied is the one returned even when the throttle or a shutdown
  // kept the collection from starting.
  OpenLink(base::Utf8ToWide(link));
  if (!collect_diagnosis) return;
  const std::string remote_path = CollectAndUploadDiagnosis();
  CopyDiagnosisInfo(remote_path, GetErrorCodeText());
}

void OpenSupportPage(bool collect_diagnosis) {
  std::string custom_value;
  // With a diagnosis, the page's first custom value is the remote path and the error text goes to
  // the clipboard; without one, the error text is that value.
  if (collect_diagnosis) {
    custom_value = CollectAndUploadDiagnosis();
    CopyDiagnosisInfo(custom_value, GetErrorCodeText());
  } else {
    custom_value = GetErrorCodeText();
  }
  static const std::string client_version = GlobalConfig::GetInstallerVersion();
  const std::string url =
      BuildSupportPageUrl(base::pral_guid::GetDeviceGuid(), kSupportProductLabel, custom_value, "", client_version);
  OpenLink(base::Utf8ToWide(url));
}

SupportPageFacts GatherSupportPageFacts() {
  SupportPageFacts facts;
  base::CpuVendor vendor = base::CpuVendor::kUnknown;
  base::GetCpuInfo(&vendor, &facts.cpu_brand);
  // The set drops duplicate adapter names and sorts them before they are joined with semicolons.
  std::set<std::string> adapters;
  for (const base::GpuAdapter& adapter : base::EnumDisplayAdapters()) {
    adapters.insert(base::WideToUtf8(adapter.description));
  }
  for (const std::string& adapter : adapters) {
    if (!facts.display_adapters.empty()) facts.display_adapters += ";";
    facts.display_adapters += adapter;
  }
  // Whole GiB, rounded down: 17,179,869,184 bytes give 16, and under 1 GiB gives 0.
  facts.memory_gb = base::TotalPhysicalMemoryBytes() >> 30;
  const MultiInst& mi = MultiInst::GetInstance();
  facts.main_version = base::WideToUtf8(mi.GetMainVersion());
  facts.engine_version = base::WideToUtf8(mi.GetComponentVersion(kComponentEmulator));
  facts.os_version = base::GetOsVersionString();
  return facts;
}

std::string FormatSupportPageUrl(const SupportPageFacts& facts, const std::string& device_id,
                                 const std::string& product_label, const std::string& custom_value_1,
                                 const std::string& custom_value_2, const std::string& client_version) {
  // A fixed prefix plus the device id's last four characters, or the whole id when it has four or
  // fewer.
  const std::string nickname = "隐士" + (device_id.size() > 4 ? device_id.substr(device_id.size() - 4) : device_id);
  const std::string client_info = fmt::format("{}|{}|{}", facts.cpu_brand, facts.display_adapters, facts.memory_gb);
  // An empty client_version becomes main version, engine version and a fixed name, joined with
  // bars.
  const std::string version =
      client_version.empty() ? fmt::format("{}|{}|{}", facts.main_version, facts.engine_version, "Morvane")
                             : client_version;
  const std::string custom_info = fmt::format("{}|{}|{}|{}|{}|{}", OrNull(product_label), OrNull(custom_value_1),
                                              OrNull(custom_value_2), "null", "null", 0);
  using base::UrlEncode;
  // Every value is URL-encoded except the site prefix and the quotes around the avatar.
  return fmt::format(
      "{}/product/{}?nickname={}&avatar=\"{}\"&openid={}&clientInfo={}&clientVersion={}&osVersion={}&customInfo={}",
      kSupportSite, UrlEncode(kSupportProductId), UrlEncode(nickname), UrlEncode(kSupportLogo), UrlEncode(device_id),
      UrlEncode(client_info), UrlEncode(version), UrlEncode("windows|" + facts.os_version), UrlEncode(custom_info));
}

std::string BuildSupportPageUrl(const std::string& device_id, const std::string& product_label,
                                const std::string& custom_value_1, const std::string& custom_value_2,
                                const std::string& client_version) {
  return FormatSupportPageUrl(GatherSupportPageFacts(), device_id, product_label, custom_value_1, custom_value_2,
                              client_version);
}

bool ShutdownDiagnosis(std::chrono::milliseconds deadline) {
  // Raised before waiting, so the running job sees it and no new job is posted. Only
  // ResetForTesting lowers it again.
  Diagnosis().stopping = true;
  return Diagnoses().StopAndWait(deadline);
}

void SetClockForTesting(std::function<std::int64_t()> now_ticks) {
  std::lock_guard lock(Diagnosis().mutex);
  Diagnosis().clock = std::move(now_ticks);
}

void SetDiagnosisJobForTesting(std::function<void(const DiagnosisTaskRecord&)> job) {
  std::lock_guard lock(Diagnosis().mutex);
  Diagnosis().job = std::move(job);
}

void SetLinkOpenerForTesting(std::function<void(const std::wstring&)> opener) {
  std::lock_guard lock(Diagnosis().mutex);
  Diagnosis().opener = std::move(opener);
}

bool WaitForDiagnosisForTesting(std::chrono::milliseconds deadline) { return Diagnoses().Wait(deadline); }

void ResetForTesting() {
  // Waits up to 30 s for earlier jobs, then drops the tracked set and clears the stop flag and the
  // throttle, so the next test starts fresh.
  Diagnoses().Wait(std::chrono::seconds(30));
  {
    std::lock_guard lock(Diagnosis().mutex);
    Diagnosis().diagnoses = base::TrackedJobs<>();
  }
  Diagnosis().stopping = false;
  Diagnosis().last_collection = 0;
}

}  // namespace feedback
