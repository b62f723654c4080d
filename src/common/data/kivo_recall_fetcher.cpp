#include "src/common/data/kivo_recall_fetcher.h"

#include "src/common/base/app_logger.h"
#include "src/common/base/device_id.h"
#include "src/common/base/guid.h"
#include "src/common/data/backend_url.h"
#include "src/common/webclient/curl_client.h"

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
  try {
    const std::string url = data::BackendApiUrl(data::BackendHost::kApi, "/v3/pral_recall");
    const std::string body = BuildRecallRequest(cmd, business_id, conditions);
    const web_client::Response response = web_client::curl::Post(url, body, 0, 0);
    if (web_client::IsBackendResponseFailed(response)) {
      APP_LOG("curl request fail, error_code: {}, http_code: {}", response.error_code,
              response.http_code);
      return std::nullopt;
    }
    nlohmann::json answer = nlohmann::json::parse(response.body);
    return nlohmann::json(answer["queue"][0]["items"][0]["fieldS"]);
  } catch (const nlohmann::json::exception& e) {
    APP_LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}
