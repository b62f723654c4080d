// One analytics event on its way to the server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "analytics_sdk/report/vintor_client.h"

namespace Vintor {

class VintorUploader;

class VintorRequest : public std::enable_shared_from_this<VintorRequest> {
 public:
  using ParamMap = std::map<std::string, std::string>;

  // Copies both, makes the uploader of the configuration in force and encodes the body.
  static std::shared_ptr<VintorRequest> Make(const std::string& event_code, const ParamMap& params);

  // Fills `body` (up to three tries); empty when every try failed.
  void Encode();
  // One upload attempt (a pool task); ends by posting the outcome to the transport.
  void DoRequest();
  // True: delivered. Empty and undecodable replies count as delivered; result -1 does not.
  bool CheckResponse(const std::string& response);

  int64_t id = 0;
  int64_t event_time = 0;
  uint32_t report_count = 0;
  RequestPriority priority = kPriorityNormal;
  std::string event_code;
  std::string body;
  ParamMap params;
  std::shared_ptr<VintorUploader> uploader;

 private:
  VintorRequest(const std::string& code, const ParamMap& p) : event_code(code), params(p) {}
};

namespace utils {
// One Info line of the SDK log: tag, event code, log_id, event_time and report_count.
void LogRequest(const char* tag, const VintorRequest& request);
}  // namespace utils

}  // namespace Vintor
