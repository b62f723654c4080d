// Start-up wiring of the installer to the analytics SDK: the SDK configuration, the common
// parameters (fixed for the process) and the parameter getters (asked at every event).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "src/common/report/reporter.h"

class GraphicInfoDetector;

namespace cobblet_report {

// Fills the configuration, parameters and getters, initialises the facade (and so the SDK)
// and starts the environment-state probe once per process.
void InitReporter();

// Shutdown: waits at most `probe_wait` for the environment-state probe (one that hangs uses
// only what is never destroyed), then takes the facade's worker away and destroys it (every
// queued event reaches the SDK first).
void ShutdownReporter(std::chrono::milliseconds probe_wait = std::chrono::milliseconds(1000));

// Tests: what the environment-state probe runs instead of param::DetectVirtualizationStates
// (nullptr: that).
void SetEnvironmentProbeForTesting(std::function<void()> probe);
// Tests: the next InitReporter starts the probe again.
void ResetEnvironmentProbeForTesting();

}  // namespace cobblet_report

namespace param {

void InitVintorConfig(VintorConfig& config);
void InitCommonParams(EventParams& params);
void InitVolatileParams(ParamGetters& getters);
void InitMirelDuloGuid(ParamGetters& getters);
void GetCpuVendorModel(std::string& vendor, std::string& model);
// OAID of kind 1 to 4, decrypted with the device identifier; empty when absent or invalid.
std::string ReadOaid(int32_t kind);
// The environment-state probe: Hyper-V and virtualisation states, graphics information. The
// second form writes under the product key it is given and marks the detector it is given.
void DetectVirtualizationStates();
void DetectVirtualizationStates(const std::wstring& product_key, GraphicInfoDetector& detector);
bool SaveVtState(int32_t state);

// The installer's application key for the SDK (a setting; this is its default).
const std::string& InstallerAppKey();

// Getter helpers exposed for tests.
std::string FormatDpi(double scale);
std::string ComputeScreenInch(int width_mm, int height_mm);
int32_t CpuSpecialInstructionCode(uint32_t leaf1_ecx, uint32_t leaf7_ebx);
// Tests: the next cpu_special_instruction asks the processor again.
void ResetCpuSpecialInstructionForTesting();

}  // namespace param
