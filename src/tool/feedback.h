// The feedback tool: on the user's request from a dialog, packs and uploads a diagnosis package
// (at most one every 60 s), copies a summary naming it to the clipboard, and opens the
// messenger group's join link or the support site's product page.
//
// The diagnosis is a tracked job of the tool's runner; ShutdownDiagnosis, at the installer's
// shutdown, stops it and waits for it with a deadline. Links open through the shell's "open"
// (xdg-open, as the desktop user, by argument vector).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace feedback {

inline constexpr char kSupportSite[] = "https://support.playnook.morvane.com";
inline constexpr char kSupportProductId[] = "1046";
inline constexpr char kSupportLogo[] = "https://support.playnook.morvane.com/static/logo/playnook.png";
inline constexpr char kSupportProductLabel[] = "cobblet-install";

// The diagnosis task: what one collection packs and where it is uploaded.
struct DiagnosisTaskRecord {
  std::string remote_path;
  std::wstring package_path;
};

// Returns the remote path named by the current time stamp; starts a collection and upload in the
// background unless one started less than 60 s ago.
std::string CollectAndUploadDiagnosis();
// The body of the diagnosis task: collect, then upload whatever the collection returned (nothing
// more once the shutdown began).
void DiagnosisTask(const DiagnosisTaskRecord& task);
// "playnook/diagnosis/<local date %Y/%m/%d>/<device id>/<time stamp>.7z".
std::string MakeDiagnosisRemotePath(const std::string& timestamp);
// "code-<exit code>-d0-0-d1-0-d2-0-d3-0".
std::string GetErrorCodeText();
// Puts "Diagnosis Path: ...\nChannel Id: ...\n<error text>" on the clipboard; never fails.
void CopyDiagnosisInfo(const std::string& remote_path, const std::string& error_text);
// Opens `link` (UTF-8); with `collect_diagnosis`, also collects and copies the summary.
void OpenFeedbackLink(const std::string& link, bool collect_diagnosis);
// Opens the support page; with `collect_diagnosis`, also collects and copies the summary.
void OpenSupportPage(bool collect_diagnosis);
// The support page's address for these values (the machine's facts are read here).
std::string BuildSupportPageUrl(const std::string& device_id, const std::string& product_label,
                                const std::string& custom_value_1, const std::string& custom_value_2,
                                const std::string& client_version);

// The machine's and the product's facts the support page carries.
struct SupportPageFacts {
  std::string cpu_brand;
  std::string display_adapters;  // UTF-8, distinct, byte order, joined by ";"
  std::uint64_t memory_gb = 0;
  std::string main_version;
  std::string engine_version;
  std::string os_version;
};
SupportPageFacts GatherSupportPageFacts();
// Fills the page's path and query; every value is percent-encoded.
std::string FormatSupportPageUrl(const SupportPageFacts& facts, const std::string& device_id,
                                 const std::string& product_label, const std::string& custom_value_1,
                                 const std::string& custom_value_2, const std::string& client_version);

// Stops a running diagnosis (gathering ends between steps, the upload is aborted) and waits up to
// `deadline` for it; true when nothing runs any more. Later requests start no diagnosis.
bool ShutdownDiagnosis(std::chrono::milliseconds deadline);

// Tests: the clock (100 ns ticks since 1970), the diagnosis job, the link opener (UTF-8 link),
// and a fresh start (throttle at 0, no diagnosis tracked).
void SetClockForTesting(std::function<std::int64_t()> now_ticks);
void SetDiagnosisJobForTesting(std::function<void(const DiagnosisTaskRecord&)> job);
void SetLinkOpenerForTesting(std::function<void(const std::wstring&)> opener);
void ResetForTesting();
// Waits until the running diagnosis ended (tests).
bool WaitForDiagnosisForTesting(std::chrono::milliseconds deadline);

}  // namespace feedback
