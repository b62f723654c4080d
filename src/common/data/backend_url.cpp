/*
 * Builds the URL of a backend call. In API debug mode it uses the chosen kind's test host unless
 * that host is empty, which falls back to production; web_client::BackendUrl then finishes the
 * URL.
 */
#include "src/common/data/backend_url.h"

#include "src/common/base/multi_inst.h"
#include "src/common/webclient/backend_settings.h"

namespace data {

std::string BackendApiUrl(BackendHost host, const std::string& path) {
  const std::string test_host =
      host == BackendHost::kApi ? web_client::kTestHost : web_client::kInstallSourceTestHost;
  const bool debug = MultiInst::GetInstance().IsApiDebugMode();
  const std::string url = (debug && !test_host.empty() ? test_host : web_client::kProductionHost) + path;
  return web_client::BackendUrl(url);
}

}  // namespace data
