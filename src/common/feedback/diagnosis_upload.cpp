/*
 * Sends a diagnosis package to the backend's callback-log address once the file exists. A
 * transport error or an HTTP code of 400 or more is logged and gives false.
 */
#include <fmt/format.h>

#include "platform/files/file_info.h"
#include "src/common/base/app_logger.h"
#include "src/common/data/backend_url.h"
#include "src/common/feedback/diagnosis.h"
#include "src/common/webclient/curl_client.h"

namespace diagnosis {

bool Upload(const std::string& remote_path, const std::wstring& package, const std::function<bool()>& stop) {
  if (!platform::files::Exists(package)) return false;
  const std::string url =
      data::BackendApiUrl(data::BackendHost::kApi, fmt::format("/upload/callback_log?remote_path={}", remote_path));
  const web_client::Response response = web_client::curl::UploadFile(url, package, stop);
  // Success here means no transport error and an HTTP code under 400.
  if (response.error_code != 0 || response.http_code >= 400) {
    APP_LOG("upload diagnosis fail, error code [{}], http code [{}]", response.error_code, response.http_code);
    return false;
  }
  return true;
}

}  // namespace diagnosis
