#include "platform/winhttp/transport.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tools/devbackend/range_server/range_server.h"

namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A handle with nothing but the policy, the URL and redirect following (as the diagnostic
// probe of a failed download uses it).
CURLcode Fetch(const std::string& url) {
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  platform::net::ApplyTransportDefaults(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  return curl_easy_perform(curl.get());
}

TEST(TransportPolicyTest, NoProxyFromTheEnvironmentAndBoundedRedirects) {
  devbackend::RangeServer origin, proxy;
  ASSERT_NE(origin.Start(), 0);
  ASSERT_NE(proxy.Start(), 0);
  origin.AddData("/f.bin", std::string(1000, 'x'));
  proxy.AddData(origin.Url("/f.bin"), std::string(1000, 'x'));  // would answer as a forward proxy
  // The server would end the loop with the file after its 40th redirect.
  origin.AddData("/loop", std::string(10, 'y'), devbackend::Faults{.redirect_to = "/loop", .redirect_times = 40});
  const std::string proxy_url = proxy.Url("");
  test_support::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  test_support::ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());

  EXPECT_EQ(Fetch(origin.Url("/f.bin")), CURLE_OK);
  EXPECT_EQ(origin.Log().size(), 1u);
  EXPECT_TRUE(proxy.Log().empty());

  origin.ClearLog();
  EXPECT_EQ(Fetch(origin.Url("/loop")), CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(origin.Log().size(), static_cast<std::size_t>(platform::net::kMaxRedirects + 1));
}

}  // namespace
