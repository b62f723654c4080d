/*
 * Carries out one backend request. A libcurl attempt goes to RetryCall with the call's try count,
 * pause and stop check. Only when that ends failed and not stopped is a single WinHttp try made.
 * The response that delivered is then parsed. Every stage writes into one BackendOutcome, and a
 * stop check after each transport stage ends the flow early with outcome.stopped set.
 */
#include "src/common/webclient/backend_call.h"

#include <chrono>

#include "platform/winhttp/winhttp.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/retry_call.h"
#include "src/common/base/task_runner.h"
#include "src/common/webclient/curl_client.h"
#include "src/common/webclient/winhttp_client.h"

namespace web_client {
namespace {

void LogFailedTry(const char* client, const BackendCall& call, const Response& r) {
  // Successful responses log nothing. A transport error is described; otherwise the HTTP code and
  // body length are logged.
  if (!IsBackendResponseFailed(r)) return;
  if (r.error_code != 0) {
    APP_LOG("{} try of {} failed: {}", client, call.url, DescribeError(r));
  } else {
    APP_LOG("{} try of {} failed: http code {}, body of {} bytes", client, call.url, r.http_code, r.body.size());
  }
}

// The caller's stop, and the end of the try's own time when it has one.
AbortCheck WithDeadline(const AbortCheck& stopped, int timeout_ms) {
  if (timeout_ms <= 0) return stopped;
  // The deadline starts when this runs, just before the WinHttp try; an empty caller check is
  // skipped inside the closure.
  const auto end = base::EndOf(std::chrono::milliseconds(timeout_ms));
  return [stopped, end] { return (stopped && stopped()) || base::Passed(end); };
}

}  // namespace

BackendOutcome CallBackend(const BackendCall& call) {
  BackendOutcome outcome;
  const auto is_stopped = [&call] { return call.stopped && call.stopped(); };
  RetryCall(
      [&] {
        outcome.curl = curl::Post(call.url, call.body, call.connect_timeout_ms, call.timeout_ms, call.stopped,
                                  call.max_body_bytes);
        if (call.log_each_try) {
          APP_LOG("retry update api, http code: {} error code: {} url: {}", outcome.curl.http_code,
                  outcome.curl.error_code, call.url);
        }
        LogFailedTry("curl", call, outcome.curl);
        return !IsBackendResponseFailed(outcome.curl);
      },
      call.curl_tries, call.pause_ms, is_stopped);

  if (IsBackendResponseFailed(outcome.curl)) {
    if (is_stopped()) {
      outcome.stopped = true;
      return outcome;
    }
    // Without the fallback, the failed libcurl outcome is returned with delivered left false.
    if (!call.winhttp_fallback) return outcome;
    APP_LOG("curl post error, httpcode {}, errorcode {}", outcome.curl.http_code, outcome.curl.error_code);
    outcome.winhttp = winhttp::Post(call.url, call.body, WithDeadline(call.stopped, call.winhttp_timeout_ms),
                                    call.max_body_bytes);
    if (is_stopped()) {
      outcome.stopped = true;
      return outcome;
    }
    // Cancelled without a stop: the try's own time ran out.
    if (outcome.winhttp->error_code == static_cast<int>(platform::winhttp::ERROR_WINHTTP_OPERATION_CANCELLED)) {
      outcome.winhttp->SetError(ErrorLayer::kWinHttp, static_cast<int>(platform::winhttp::ERROR_WINHTTP_TIMEOUT));
    }
    if (IsBackendResponseFailed(*outcome.winhttp)) {
      LogFailedTry("winhttp", call, *outcome.winhttp);
      APP_LOG("winhttp post error, httpcode {}, errorcode {}", outcome.winhttp->http_code,
              outcome.winhttp->error_code);
      return outcome;
    }
  }
  // Reached when libcurl succeeded or the WinHttp try did; last() then picks the WinHttp response
  // when one was made.
  outcome.delivered = true;
  try {
    outcome.answer = base::ParseJson(outcome.last().body);
  } catch (const base::JsonError& e) {
    // A malformed body leaves answer empty, while delivered stays true.
    outcome.parse_error = e.what();
  }
  return outcome;
}

}  // namespace web_client
