#include "src/common/data/kivo_recall_fetcher.h"

#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/device_id.h"
#include "src/common/base/guid.h"
#include "src/common/data/backend_url.h"
#include "src/common/webclient/backend_call.h"

namespace {

// The most of an answer kept: a few configuration items.
constexpr std::size_t kMaxRecallAnswerBytes = 256 * 1024;

// The first element of the array `key` of `parent`; nullptr when `parent` is absent or null, or
// the member is missing, null or empty. Throws when `parent` is no object or the member no array.
const nlohmann::json* FirstOf(const nlohmann::json* parent, const char* key) {
  if (parent == nullptr || parent->is_null()) return nullptr;
  const nlohmann::json* member = base::JsonOptional(*parent, key);
  if (member == nullptr || member->is_null()) return nullptr;
  const nlohmann::json& array = base::JsonArray(*member, key);
  return array.empty() ? nullptr : &array[0];
}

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
    // An absent step is the backend's "nothing for this command": null.
    const nlohmann::json* item = FirstOf(FirstOf(&*outcome.answer, "queue"), "items");
    const nlohmann::json* fields = item == nullptr || item->is_null() ? nullptr : base::JsonOptional(*item, "fieldS");
    return fields != nullptr ? *fields : nlohmann::json();
  } catch (const base::JsonError& e) {
    APP_LOG("json parse fail, message: {}", base::LogText(e.what()));
    return std::nullopt;
  }
}
