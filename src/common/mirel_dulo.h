// Bridge to the maker's device-id library ("mirel.dll" in the installer's folder) and to the
// installer's own device GUID.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace mirel_dulo {

// Result codes of MirelDll::Load and MirelDll::Init.
enum MirelResult : int32_t {
  kMirelOk = 0,
  kMirelNoExePath = 1,
  kMirelNoSeparator = 2,
  kMirelNotFound = 3,
  kMirelLoadFailed = 4,
  kMirelNoInitExport = 5,
  kMirelInitFailed = 6,
  kMirelNoFolder = 7,
};

class MirelDll {
 public:
  static MirelDll& GetInstance();

  // `folder`: null, empty (the executable's folder) or a folder path.
  void* Load(const std::wstring* folder, int32_t* result);
  int32_t Init(const std::map<std::string, std::string>& params, uint8_t flag, const std::wstring* folder);
  const char* GetId();

  // Tests: forget the library and the id (a loaded library stays mapped).
  void ResetForTesting();

 private:
  bool initialised_ = false;
  std::mutex init_mutex_;
  std::mutex id_mutex_;
  void* a1_ = nullptr;
  void* b_ = nullptr;
  bool loaded_ = false;
  char id_[70] = {};
  std::string app_key_;
};

class MirelDulo {
 public:
  static bool isDulo();
  static bool InitMirel();
  static std::string GetMirelId();
  static std::string GetChannelMirelId();
  static std::string GetChannelGuid();

  // Tests: forget the init flag and the cached id.
  static void ResetForTesting();
};

std::string JsonEscape(const std::string& text);
std::string MapToJson(const std::map<std::string, std::string>& map);

// The 16-character application key passed to both exports (a setting; this is its default).
const std::string& MirelAppKey();

}  // namespace mirel_dulo
