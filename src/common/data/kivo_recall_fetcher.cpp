#include "src/common/data/kivo_recall_fetcher.h"

#include "src/common/base/app_logger.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/device_id.h"
#include "src/common/base/guid.h"
#include "src/common/data/backend_url.h"
#include "src/common/webclient/backend_call.h"

namespace {

// The most of an answer kept: a few configuration items.
constexpr std::size_t kMaxRecallAnswerBytes = 256 * 1024;

}  // namespace

std::string BuildRecallRequest(const std::string& cmd, const std::string& business_id,
                               const nlohmann::json& conditions) {
  nlohmann::json request;
  request["condition"]["bid"] = business_id;
  request["condition"]["listS"] = conditions;
  request["reqHead"]["cmd"] = cmd;
  request["reqHead"]["requestId"] = base::NewGuidString();
  request["reqHead"]["expSceneIds"] = "92403";
  request["reqHead"]["userInfo"]["guid"] = base::pral_guid::GetDeviceGuid();
  return request.dump();
}

std::optional<nlohmann::json> FetchKivoRecall(const std::string& cmd,
                                              const std::string& business_id,
                                              const nlohmann::json& conditions) {
  web_client::BackendCall call;
  try {
    call.url = data::BackendApiUrl(data::BackendHost::kApi, "/v3/pral_recall");
    call.body = BuildRecallRequest(cmd, business_id, conditions);
  } catch (const nlohmann::json::exception& e) {
    APP_LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
  call.max_body_bytes = kMaxRecallAnswerBytes;
  const web_client::BackendOutcome outcome = web_client::CallBackend(call);
  if (!outcome.delivered) {
    APP_LOG("curl request fail, error_code: {}, http_code: {}", outcome.curl.error_code, outcome.curl.http_code);
    return std::nullopt;
  }
  try {
    if (!outcome.answer) throw base::JsonError(outcome.parse_error);
    // An empty queue or item list is the backend's "nothing for this command".
    const nlohmann::json& queue = base::JsonArray(base::JsonRequired(*outcome.answer, "queue"), "queue");
    if (queue.empty()) return nlohmann::json();
    const nlohmann::json& items = base::JsonArray(base::JsonRequired(queue[0], "items"), "items");
    if (items.empty()) return nlohmann::json();
    const nlohmann::json* fields = base::JsonOptional(items[0], "fieldS");
    return fields != nullptr ? *fields : nlohmann::json();
  } catch (const base::JsonError& e) {
    APP_LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}
