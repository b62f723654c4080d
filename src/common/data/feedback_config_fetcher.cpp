#include "src/common/data/feedback_config_fetcher.h"

#include <nlohmann/json.hpp>

#include "src/common/base/app_logger.h"
#include "src/common/data/kivo_recall_fetcher.h"

FeedbackGroupInfo FetchYalkGroupCfg(const std::string& scene) {
  FeedbackGroupInfo result;
  nlohmann::json conditions;
  conditions["scene"]["repStr"] = nlohmann::json::array({scene.empty() ? "unkown" : scene});
  conditions["error_code"]["repStr"] = nlohmann::json::array({"0"});
  std::optional<nlohmann::json> fields = FetchKivoRecall("RecallBbsFeedbackCfg", "pral", conditions);
  if (!fields) return result;
  try {
    const std::string content = (*fields)["content"].get<std::string>();
    nlohmann::json element = nlohmann::json::parse(content)[0];
    result.number = std::to_string(element["yalk_number"].get<std::uint64_t>());
    result.link = element["yalk_group_link"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    APP_LOG("FetchYalkGroupCfg json parse error, {}", e.what());
  }
  return result;
}
