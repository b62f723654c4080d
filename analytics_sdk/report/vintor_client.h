// The public face of the analytics SDK. VintorClient's static functions are the program's
// only exports; everything else of the SDK is built with hidden visibility.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#define VINTOR_EXPORT __attribute__((visibility("default")))

namespace Vintor {
// Priority of a stored request; pending rows are loaded highest first.
enum RequestPriority : int { kPriorityNormal = 0 };
}  // namespace Vintor

struct VintorConfig {
  std::string app_key;
  int32_t uploader_type = 1;  // 1: TCP uploader; other values: the HTTP uploader, which always fails
  std::string aux_1;
  std::string aux_2;
  std::string aux_3;
  bool debug = false;
  std::string data_dir;  // folder of the request database; empty: the default folder
  bool use_storage = true;
  int32_t stop_wait_ms = 1000;
};

class VINTOR_EXPORT VintorClient {
 public:
  using ParamMap = std::map<std::string, std::string>;
  using ParamGetters = std::map<std::string, std::function<std::string()>>;

  static void InitSDK(const VintorConfig& config);
  static void UninitSDK();
  static void set_common_params(const ParamMap& params);
  static const ParamMap& common_params();
  static void set_common_param_getters(const ParamGetters& getters);
  static const ParamGetters& common_param_getters();
  static const VintorConfig& config();
  static void Report(const std::string& event_code, const ParamMap& params,
                     Vintor::RequestPriority priority);
  static const std::string& VintorDeviceId();

 protected:
  static ParamMap PrepareParams(const std::string& event_code, const ParamMap& params,
                                int64_t event_time_ms);
};
