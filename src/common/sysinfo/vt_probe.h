// Virtualisation state from the emulator's kernel-driver probe (used on Windows 7 only).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Service control and device access the probe needs. The default answers as a machine
// without the Windows service manager: every step fails.
class VtDriverHost {
 public:
  virtual ~VtDriverHost() = default;
  virtual void SetDebugPrivilege(bool enable) = 0;
  virtual void StopAndDeleteService(const std::wstring& name) = 0;
  virtual bool OpenManager() = 0;
  // 0 on success, else the error (997 and 1073 mean the service exists).
  virtual uint32_t CreateService(const std::wstring& name, const std::wstring& binary_path) = 0;
  virtual bool OpenService(const std::wstring& name) = 0;
  virtual uint32_t StartService() = 0;  // 0, or the error (1056: already running)
  virtual void CloseHandles() = 0;
  virtual bool OpenDevice(const std::wstring& path) = 0;
  // Sends the request word; the answer word (0 when the call fails).
  virtual uint32_t DeviceControl(uint32_t code, uint32_t request) = 0;
  virtual void CloseDevice() = 0;
};

class VtDriverProbe {
 public:
  static constexpr int32_t kNotProbed = -2;
  static constexpr uint32_t kControlCode = 0x222000;
  static constexpr uint32_t kRequestWord = 0x5654;  // "VT"
  static constexpr uint32_t kAnswerEnabled = 0x2000;
  static constexpr uint32_t kAnswerDisabled = 0x1000;

  // `driver_folder`: the emulator's versioned folder; `save` stores the result (VtState).
  VtDriverProbe(VtDriverHost* host, std::wstring driver_folder, void (*save)(int32_t));
  int32_t GetVtState();

 private:
  std::mutex mutex_;
  int32_t state_ = kNotProbed;
  VtDriverHost* host_;
  std::wstring driver_folder_;
  void (*save_)(int32_t);
};

// The host of this platform: no service manager, so the probe always fails (-1).
VtDriverHost* DefaultVtDriverHost();
