// Graphics facts read from the registry cache that the product's processes fill, the
// OpenGL check result, and the power status.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace base {

struct PowerStatus {
  bool on_ac = true;
  bool battery_saver = false;
  double battery_level = 1.0;
  double remaining_seconds = 0;
  int32_t ac_line_status = 255;
  bool has_battery = false;
};

void GetPowerStatus(PowerStatus* status);

}  // namespace base

class GraphicInfoDetector {
 public:
  static GraphicInfoDetector& GetInstance();

  // The refresh is switched off: the fetch only marks the information ready, and there is
  // nothing to wait for (the values are those loaded from the cache).
  void FetchOpenglInfo();
  void WaitOpenglInfo() {}
  void LoadOpenglInfo();

  // Read without the mutex: nothing changes after construction.
  int32_t opengl_major_version = 0;
  int32_t opengl_minor_version = 0;
  std::string opengl_vendor;
  std::string opengl_renderer;
  std::string opengl_version;
  std::string vendor_class;
  std::string driver_version;
  std::string driver_publish_date;
  std::string second_vendor;
  std::string second_renderer;
  std::string second_driver_version;
  std::string second_driver_publish_date;
  int32_t card_count = 1;

  bool ready() const;

  // Tests: a detector loaded afresh from the registry.
  static GraphicInfoDetector LoadForTesting() { return GraphicInfoDetector(); }

  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

 private:
  GraphicInfoDetector();  // loads the cache
  void LoadDriverInfo();

  bool ready_ = false;
  mutable std::mutex mutex_;
};

// "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN".
std::string ClassifyGpuVendor(const std::string& vendor, const std::string& renderer);

inline constexpr int32_t kOpenglNotChecked = -10240;

// Where the OpenGL check reads and writes: the product's environment key and the engine's
// versioned folder, which holds the check program.
struct OpenglCheckPlace {
  std::wstring env_key;
  std::wstring engine_folder;
};
// The places of the product as it is set up now.
OpenglCheckPlace CurrentOpenglCheckPlace();

// The stored OpenGL check result, or kOpenglNotChecked (then the check starts once, in the
// background, with the places of the product taken at this call).
int32_t GetOpenglDemoResult();
// Runs the check program when no passed result is stored; returns the new result or 0.
int32_t RunOpenglDemoCheck();
int32_t RunOpenglDemoCheck(const OpenglCheckPlace& place);

// Tests: a hook the background check runs before it starts (a test holds it there), and a
// fresh start for the once-per-process check.
void SetOpenglCheckHookForTesting(std::function<void()> hook);
void ResetOpenglDemoCheckForTesting();
