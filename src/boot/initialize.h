// Start-up and shutdown of the installer process, and the two start-up side jobs.
#pragma once

#include <chrono>
#include <string>

// Start-up in its fixed order; false when another installer is installing (the exit code stays
// 0) or the single-instance mutex cannot be created (exit code kInstMutexFailed). The caller then
// shuts down and exits with the configuration's exit code.
bool Initialize();
// Shutdown in its fixed order; runs once, whatever Initialize returned. After leaving messaging
// it waits at most kProbeWait for the background probes (base::ProbeRunner), so their events
// still reach the reporting worker before it is drained, then stops a running diagnosis and waits
// at most kDiagnosisWait for it.
void Uninitialize();
inline constexpr std::chrono::milliseconds kProbeWait{1000};
inline constexpr std::chrono::milliseconds kDiagnosisWait{3000};

class GlobalConfig;
// Whether this run shows the installer window: every run that is not silent (install mode other
// than 2), and every run on a product installed but not fully.
bool WantsWindow(GlobalConfig& config);

// Writes the device id as "svid" under the product's Env key in HKLM, then HKCU.
void SaveDeviceGuidValue(const std::string& device_guid);
// The "env_status" event.
void ReportEnvStatus(const std::string& source);
// The start-up probe that reports the environment status once (a job of base::ProbeRunner).
void EnvStatusThreadProc();
// Removes the install-resources temporary folder with everything in it.
void RemoveInstallResources();
