/*
 * Builds, encodes and sends one analytics event. Make picks the uploader from the configured
 * uploader_type and encodes the body once. DoRequest runs one attempt and hands the request to the
 * TransportMgr singleton as a success or a failure, using CheckResponse to judge the reply. A body
 * that failed to encode skips the network and is posted as a failure at once.
 */
#include "analytics_sdk/report/vintor_request.h"

#include "analytics_sdk/report/request_codec.h"
#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/transport_mgr.h"
#include "analytics_sdk/report/utils/log/logger.h"
#include "analytics_sdk/report/vintor_uploader.h"

namespace Vintor {

std::shared_ptr<VintorRequest> VintorRequest::Make(const std::string& event_code, const ParamMap& params) {
  // Built with new because the constructor is private, which std::make_shared cannot reach; shared
  // ownership from the start is what later allows shared_from_this.
  std::shared_ptr<VintorRequest> request(new VintorRequest(event_code, params));
  if (VintorClient::config().uploader_type == 1) request->uploader = std::make_shared<TcpUploader>();
  else request->uploader = std::make_shared<HttpUploader>();
  request->Encode();
  return request;
}

void VintorRequest::Encode() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (EncodeRequestBody(event_code, params, body)) return;
  }
  body.clear();
}

void VintorRequest::DoRequest() {
  // Counted before any early return, so attempts whose body failed to encode also raise
  // report_count.
  ++report_count;
  // The transport receives this shared pointer for either outcome.
  auto self = shared_from_this();
  if (body.empty()) {
    utils::LogRequest("Run_Request: [valid]", *this);
    TransportMgr::GetInstance().PostFailure(self);
    return;
  }
  utils::LogRequest("Run_Request", *this);
  Endpoint endpoint = AnalyticsEndpoint();
  std::string response;
  if (!uploader->Upload(endpoint.host, endpoint.port, body, response)) {
    utils::LogRequest("DoRequest_Failed", *this);
    TransportMgr::GetInstance().PostFailure(self);
    return;
  }
  if (CheckResponse(response)) TransportMgr::GetInstance().PostSuccess(self);
  else TransportMgr::GetInstance().PostFailure(self);
}

bool VintorRequest::CheckResponse(const std::string& response) {
  if (response.empty()) {
    utils::LogRequest("Reponse_Empty_As_Success", *this);
    return true;
  }
  // Two decoding stages, the socket framing and then its body; if either fails, verdict stays
  // empty.
  auto package = ParseSocketResponse(response);
  std::optional<ResponsePackage> verdict;
  if (package) verdict = DecodeResponseBody(package->body);
  if (!verdict) {
    // The protocol counts a reply it cannot read as delivered.
    utils::LogRequest("Reponse_Parse_Failed_As_Success", *this);
    return true;
  }
  // Only an explicit result of -1 makes a decoded reply a failure.
  return verdict->result != -1;
}

namespace utils {
void LogRequest(const char* tag, const VintorRequest& request) {
  auto param = [&](const char* key) {
    auto it = request.params.find(key);
    return it == request.params.end() ? std::string() : it->second;
  };
  VLOG_INFO << tag << ", event_code=" << request.event_code << ", log_id=" << param("log_id")
            << ", event_time=" << param("event_time") << ", report_count=" << request.report_count;
}
}  // namespace utils

}  // namespace Vintor
