// The installer's analytics events: the common event parameters and the builders of the
// stage, result, disk, store-launch, install-to-disk and error events.
#pragma once

#include <cstdint>
#include <string>

#include "src/common/report/reporter.h"

enum ReportStageId : int {
  kStageInstallerProcess = 0,
  kStageComponentDownload = 1,
  kStageComponentInstall = 3,
  kStageStartInstall = 4,
};

struct ErrorDetail {
  int32_t error_code = 0;
  int32_t detail_code[4] = {0, 0, 0, 0};
  std::string error_message[3];
};

// Writes the seventeen common keys, replacing the caller's values of the same keys.
void FillCommonEventParams(EventParams& params);

// "CobbletInstaller.exe_is_installing": the mutex that marks a running install.
std::string GetInstallingMarkName();

void ReportStage(int state, bool begin, int type, int duration_ms, int error_code);
void ReportDownloadComplete(int error_code, int64_t duration_ms);
void ReportInstallComplete(int error_code, int64_t duration_ms);
void ReportDiskConfirm(EventParams& params);
void ReportLaunchStore(bool result, const std::string& protocol);
void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool is_current_disk_content_sufficient,
                         bool is_recommended_drive_letter, const std::string& pkgname,
                         const std::string& drive_current_storage);
void ReportError(const ErrorDetail& detail);
// An event with only the common block (installer_request_start and the like), or with the
// caller's keys first.
void ReportCommonEvent(const std::string& event, EventParams params = {});

// Milliseconds of the steady clock (nanoseconds / 1,000,000), the clock of every duration.
int64_t SteadyMillis();
