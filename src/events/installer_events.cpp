/*
 * Builds the installer's analytics events. Each Report function turns its arguments into string
 * parameters. Send then adds the common block read from GlobalConfig and passes the event to the
 * reporter singleton. Booleans are sent as "1" or "0" and numbers as decimal text.
 */
#include "src/events/installer_events.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "src/global_config.h"

namespace {

const char* Bit(bool b) { return b ? "1" : "0"; }

void Send(const std::string& event, EventParams params) {
  // Filled after the caller's keys, so a caller cannot override a common key.
  FillCommonEventParams(params);
  cobblet_report::Reporter::Instance().Report(event, params);
}

}  // namespace

int64_t SteadyMillis() {
  // Integer division truncates: 2,999,999 ns since the clock's epoch gives 2 ms.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

void FillCommonEventParams(EventParams& p) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& o = config.options();
  // Uses the effective config, so the user's link and auto-start choices and any app override are
  // what gets reported.
  const InstallConfig ic = config.EffectiveInstallConfig();
  p["appid"] = ic.app_id.value_or("");
  p["apptype"] = std::to_string(static_cast<uint32_t>(ic.app_type.value_or(0)));
  // Unset fields fall back to an empty app id, type 0, channel 2000 and build 0.
  p["channel_id"] = std::to_string(ic.channel_id.value_or(2000));
  p["build_id"] = std::to_string(ic.build_id.value_or(0));
  p["installer_version"] = GlobalConfig::GetInstallerVersion();
  // The install source text most recently stored by GlobalConfig::SetInstallSource.
  p["from_source"] = o.install_source_copy;
  // new_install is 1 when the store is not installed. That check is answered once per process and
  // then cached.
  p["new_install"] = Bit(!config.IsStoreInstalled());
  p["exp_id"] = config.GetExpId();
  p["sdk_product"] = o.sdk_product;
  p["engine_type"] = std::to_string(static_cast<uint32_t>(o.engine_type));
  p["brand_code"] = "0";
  p["disk_strategy"] = std::to_string(o.report_disk_strategy);
  p["is_relate_engine"] = Bit(o.HasFlag(kFlagRelateEngine));
  p["is_request_envtest"] = Bit(o.HasFlag(kFlagRequestEnvTest));
  p["is_show_progress"] = Bit(o.HasFlag(kFlagShowProgress));
  p["from"] = std::to_string(o.from);
  p["is_update"] = Bit(o.use_outer_resource);
}

std::string GetInstallingMarkName() { return fmt::format("{}_{}", "CobbletInstaller.exe", "is_installing"); }

void ReportStage(int state, bool begin, int type, int duration_ms, int error_code) {
  Send("installer_stage", {{"state", std::to_string(state)},
                           {"begin", Bit(begin)},
                           {"type", std::to_string(type)},
                           {"duration", std::to_string(duration_ms)},
                           {"error_code", std::to_string(error_code)}});
}

void ReportDownloadComplete(int error_code, int64_t duration_ms) {
  Send("installer_download_complete",
       {{"error_code", std::to_string(error_code)}, {"duration_time", std::to_string(duration_ms)}});
}

void ReportInstallComplete(int error_code, int64_t duration_ms) {
  Send("installer_install_complete",
       {{"error_code", std::to_string(error_code)}, {"duration_time", std::to_string(duration_ms)}});
}

void ReportDiskConfirm(EventParams& params) {
  // Unlike the other builders, this fills the caller's map in place, so after the call the
  // caller's params also hold the common keys.
  FillCommonEventParams(params);
  cobblet_report::Reporter::Instance().Report("installer_disk_confirm", params);
}

void ReportLaunchStore(bool result, const std::string& protocol) {
  Send("installer_launch_store", {{"result", Bit(result)}, {"protocol", protocol}});
}

void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool is_current_disk_content_sufficient,
                         bool is_recommended_drive_letter, const std::string& pkgname,
                         const std::string& drive_current_storage) {
  Send("install_to_disk_event", {{"drive_letter", drive_letter},
                                 {"is_ssd", Bit(is_ssd)},
                                 {"is_current_disk_content_sufficient", Bit(is_current_disk_content_sufficient)},
                                 {"is_recommended_drive_letter", Bit(is_recommended_drive_letter)},
                                 {"pkgname", pkgname},
                                 {"drive_current_storage", drive_current_storage}});
}

void ReportError(const ErrorDetail& d) {
  // All four detail codes and all three messages are sent with every error event, as zero or empty
  // text when left unset.
  Send("qv_error", {{"error_code", std::to_string(d.error_code)},
                    {"detail_code_0", std::to_string(d.detail_code[0])},
                    {"detail_code_1", std::to_string(d.detail_code[1])},
                    {"detail_code_2", std::to_string(d.detail_code[2])},
                    {"detail_code_3", std::to_string(d.detail_code[3])},
                    {"error_message", d.error_message[0]},
                    {"error_message_1", d.error_message[1]},
                    {"error_message_2", d.error_message[2]}});
}

// Caller keys go in first, and a caller key that matches a common key is overwritten.
void ReportCommonEvent(const std::string& event, EventParams params) { Send(event, std::move(params)); }
