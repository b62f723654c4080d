/*
 * Asks the recall API for the feedback-group entry of a scene, then reads the group number and
 * join link from JSON text nested in the answer's "content" field. Whatever step fails leaves the
 * built-in defaults in place.
 */
#include "src/common/data/feedback_config_fetcher.h"

#include <nlohmann/json.hpp>

#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/base/json_reader.h"
#include "src/common/data/kivo_recall_fetcher.h"

FeedbackGroupInfo FetchYalkGroupCfg(const std::string& scene) {
  FeedbackGroupInfo result;
  nlohmann::json conditions;
  // An empty scene is sent as "unkown"; each condition is a one-element "repStr" array.
  conditions["scene"]["repStr"] = nlohmann::json::array({scene.empty() ? "unkown" : scene});
  conditions["error_code"]["repStr"] = nlohmann::json::array({"0"});
  std::optional<nlohmann::json> fields = FetchKivoRecall("RecallBbsFeedbackCfg", "pral", conditions);
  if (!fields) return result;
  try {
    const std::string content = base::JsonString(base::JsonRequired(*fields, "content"), "content");
    // "content" holds JSON as text, so it needs a second parse. The at(0) on the next line throws
    // on an empty list, and the catch turns that into a log line.
    const nlohmann::json list = base::ParseJson(content);
    const nlohmann::json& element = base::JsonArray(list, "content").at(0);
    // Any number, a fraction cut off; a negative one is refused (unsigned it would wrap).
    result.number = std::to_string(base::JsonNumber<std::uint64_t>(base::JsonRequired(element, "yalk_number"), "yalk_number"));
    // If this read fails, the number already read stays, paired with the default link.
    result.link = base::JsonString(base::JsonRequired(element, "yalk_group_link"), "yalk_group_link");
  } catch (const std::exception& e) {
    APP_LOG("FetchYalkGroupCfg json parse error, {}", base::LogText(e.what()));
  }
  return result;
}
