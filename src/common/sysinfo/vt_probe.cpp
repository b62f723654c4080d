/*
 * Probes the virtualisation state once. It installs a driver service through a VtDriverHost, asks
 * the driver's device, and removes the service again. The answer is cached in state_ under mutex_,
 * so later calls return it without touching the host. The default host fails at OpenManager, so
 * here the probe ends with -1.
 */
#include "src/common/sysinfo/vt_probe.h"

#include "platform/machine/win_path.h"

namespace {

class NoServiceManagerHost : public VtDriverHost {
 public:
  void SetDebugPrivilege(bool) override {}
  void StopAndDeleteService(const std::wstring&) override {}
  bool OpenManager() override { return false; }
  uint32_t CreateService(const std::wstring&, const std::wstring&) override { return 1; }
  bool OpenService(const std::wstring&) override { return false; }
  uint32_t StartService() override { return 1; }
  void CloseHandles() override {}
  bool OpenDevice(const std::wstring&) override { return false; }
  uint32_t DeviceControl(uint32_t, uint32_t) override { return 0; }
  void CloseDevice() override {}
};

const wchar_t kService[] = L"GET_VT";

}  // namespace

VtDriverHost* DefaultVtDriverHost() {
  static NoServiceManagerHost host;
  return &host;
}

VtDriverProbe::VtDriverProbe(VtDriverHost* host, std::wstring driver_folder, void (*save)(int32_t))
    : host_(host), driver_folder_(std::move(driver_folder)), save_(save) {}

int32_t VtDriverProbe::GetVtState() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kNotProbed) return state_;
  // Set to -1 before any step, so a failed or unanswered probe is cached and never run again.
  state_ = -1;
  if (driver_folder_.empty()) return -1;
  const std::wstring driver = platform::machine::winpath::Join(driver_folder_, L"cpuinfo_signed.sys");
  host_->SetDebugPrivilege(true);
  int32_t result = -1;
  // Any leftover service of that name is removed before it is created.
  host_->StopAndDeleteService(kService);
  if (host_->OpenManager()) {
    bool have_service = false;
    uint32_t created = host_->CreateService(kService, driver);
    if (created == 0) have_service = true;
    else if (created == 997 || created == 1073) have_service = host_->OpenService(kService);
    if (have_service) {
      uint32_t started = host_->StartService();
      host_->CloseHandles();
      if ((started == 0 || started == 1056) && host_->OpenDevice(L"\\\\.\\InfoDriver")) {
        uint32_t answer = host_->DeviceControl(kControlCode, kRequestWord);
        // 0x2000 gives 1 and 0x1000 gives 0. Any other word, including 0 from a failed call, keeps
        // -1, which is still passed to save_.
        if (answer == kAnswerEnabled) state_ = 1;
        else if (answer == kAnswerDisabled) state_ = 0;
        if (save_) save_(state_);
        host_->StopAndDeleteService(kService);
        result = state_;
        host_->CloseDevice();
      }
    } else {
      host_->CloseHandles();
    }
  }
  host_->SetDebugPrivilege(false);
  return result;
}
