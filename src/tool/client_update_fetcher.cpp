/*
 * Builds the client-update request from the device GUID, the install source's channel (or a
 * registry override) and the client environment, then posts it to /v3/pral_client_update with
 * retries and a WinHttp fallback. The answer's data object is read as the component list. No
 * request is sent without a channel id. Past that point, each failure is logged, reported through
 * ReportError and returned as empty, except a stop, which reports nothing.
 */
#include "src/tool/client_update_fetcher.h"

#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/base/device_id.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/data/backend_url.h"
#include "src/common/webclient/backend_call.h"
#include "src/common/webclient/error_report.h"
#include "src/global_config.h"
#include "src/tool/env_info.h"

void to_json(nlohmann::json& j, const ClientUpdateRequest& request) {
  j = nlohmann::json{{"guid", request.guid},
                     {"scene", request.scene},
                     {"supply_channel", request.supply_channel},
                     {"oem_type", request.oem_type},
                     {"env_info", request.env_info}};
}

namespace {

constexpr int kCurlTries = 15;
constexpr int kRetryPauseMs = 2000;
constexpr std::uint64_t kDefaultChannel = 2000;
// A try that has not delivered its answer by then has failed: the answer is a list of a few
// components, a few KiB, so a try that takes this long is a peer that trickles or never ends.
constexpr int kTryTimeoutMs = 60000;
// The most of an answer kept: far above any component list.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// Sends one error report: the code plus up to four detail codes, each 0 when left out.
void ReportError(int error_code, int d0 = 0, int d1 = 0, int d2 = 0, int d3 = 0) {
  web_client::ErrorDetail detail;
  detail.error_code = error_code;
  detail.detail_code[0] = d0;
  detail.detail_code[1] = d1;
  detail.detail_code[2] = d2;
  detail.detail_code[3] = d3;
  web_client::ReportQvError(detail);
}

}  // namespace

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const std::function<bool()>& stopped) {
  ClientUpdateRequest request;
  request.guid = base::pral_guid::GetDeviceGuid();
  const std::optional<std::uint64_t> channel = GlobalConfig::GetInstance().options().install_config.channel_id;
  // Without a channel there is neither a post nor an error report.
  if (!channel) {
    APP_LOG("install source has no channel_id, request not sent");
    return std::nullopt;
  }
  request.supply_channel = static_cast<std::uint32_t>(*channel);
  // A registry value other than kDefaultChannel overrides the install source's channel; an absent
  // value reads as kDefaultChannel and changes nothing. The 64-bit value is cut to 32 bits.
  const std::uint32_t override_channel = static_cast<std::uint32_t>(base::RegReadQword(
      base::kHkeyLocalMachine, MultiInst::GetInstance().GetRegistryKey(kComponentMain),
      L"InstallChannelId", kDefaultChannel));
  if (override_channel != kDefaultChannel) {
    request.supply_channel = override_channel;
    APP_LOG("Use debug channel id:");
  }
  request.env_info = ClientEnvInfoJson();

  std::string body;
  // Dumping throws only for text that cannot be serialized, such as invalid UTF-8; that is
  // reported as 104.
  try {
    nlohmann::json j;
    to_json(j, request);
    body = j.dump();
  } catch (const nlohmann::json::exception& e) {
    APP_LOG("post data json dump fail, message: {}", e.what());
    ReportError(104);
    return std::nullopt;
  }

  web_client::BackendCall call;
  call.url = data::BackendApiUrl(data::BackendHost::kApi, "/v3/pral_client_update");
  call.body = body;
  call.curl_tries = kCurlTries;
  call.pause_ms = kRetryPauseMs;
  call.timeout_ms = kTryTimeoutMs;
  call.winhttp_fallback = true;
  call.winhttp_timeout_ms = kTryTimeoutMs;
  call.max_body_bytes = kMaxAnswerBytes;
  call.log_each_try = true;
  call.stopped = stopped;
  const web_client::BackendOutcome outcome = web_client::CallBackend(call);
  // A stop ends the call quietly, with no logged answer and no report.
  if (outcome.stopped) {
    APP_LOG("client update request stopped");
    return std::nullopt;
  }
  const web_client::Response& response = outcome.last();
  if (!outcome.delivered) {
    APP_LOG("response check fail, url:{}", call.url);
    APP_LOG("request body: {}", body);
    APP_LOG("response body: {}", base::LogText(response.body, base::kLogAnswerMax));
    // Detail codes: the libcurl try's HTTP status and error, then those of the last response.
    ReportError(1, outcome.curl.http_code, outcome.curl.error_code, response.http_code, response.error_code);
    return std::nullopt;
  }
  APP_LOG("url: {}", call.url);
  APP_LOG("request body: {}", body);
  APP_LOG("response body: {}", base::LogText(response.body, base::kLogAnswerMax));

  data::ClientUpdateInfo info;
  try {
    // A delivered body that did not parse, a missing data key and data that does not read as
    // ClientUpdateInfo all end as error 6.
    if (!outcome.answer) throw base::JsonError(outcome.parse_error);
    const nlohmann::json* data = base::JsonOptional(*outcome.answer, "data");
    if (data == nullptr) base::ThrowJsonKind(nullptr, "data", "an object");
    info = data->get<data::ClientUpdateInfo>();
  } catch (const std::exception& e) {
    ReportError(6);
    APP_LOG("json parse fail, {}", base::LogText(e.what()));
    return std::nullopt;
  }
  // An answer that parses but lists no components gets the same error 6 and an empty result.
  if (info.components.empty()) {
    ReportError(6);
    APP_LOG("json parse fail, components empty");
    return std::nullopt;
  }
  return info;
}
