/*
 * Checks ApplyTransportPolicy, the libcurl settings shared by network transfers, against a local
 * RangeServer. Proxy variables from the environment must be ignored, redirects are bounded by
 * kMaxRedirects, and only HTTP and HTTPS may be used, even after a redirect. The Timeouts bounds
 * must end stalled or slow transfers. Each request builds a fresh easy handle through Fetch, so
 * only the policy and the URL shape the transfer.
 */
#include "platform/net/transport.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/net/curl_handles.h"
#include "tests/support/scoped_env.h"
#include "tools/devbackend/range_server/range_server.h"

namespace {

using platform::net::Timeouts;

// Write callback that accepts and drops every byte. Returning size*count tells libcurl the whole
// chunk was handled; a smaller value would abort the transfer.
std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A handle with nothing but the policy, the URL and redirect following (as the diagnostic
// probe of a failed download uses it).
CURLcode Fetch(const std::string& url, const Timeouts& timeouts = {}) {
  platform::net::CurlEasy curl = platform::net::NewCurlEasy();
  // NewCurlEasy can give an empty handle, which is reported with libcurl's own init failure code.
  if (!curl) return CURLE_FAILED_INIT;
  platform::net::ApplyTransportPolicy(curl.get(), timeouts);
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
  // The proxy holds the file under the full origin URL, as a forward-proxy request would name it,
  // so a request routed through it would succeed and appear in its log.
  proxy.AddData(origin.Url("/f.bin"), std::string(1000, 'x'));  // would answer as a forward proxy
  // The server would end the loop with the file after its 40th redirect.
  origin.AddData("/loop", std::string(10, 'y'), devbackend::Faults{.redirect_to = "/loop", .redirect_times = 40});
  const std::string proxy_url = proxy.Url("");
  // Both http_proxy and ALL_PROXY point at the proxy, so ignoring only one of them would still
  // send the request there.
  test_support::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  test_support::ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());

  EXPECT_EQ(Fetch(origin.Url("/f.bin")), CURLE_OK);
  // One request at the origin and none at the proxy shows the environment proxy was not used.
  EXPECT_EQ(origin.Log().size(), 1u);
  EXPECT_TRUE(proxy.Log().empty());

  origin.ClearLog();
  EXPECT_EQ(Fetch(origin.Url("/loop")), CURLE_TOO_MANY_REDIRECTS);
  // The first request plus each followed redirect reaches the origin before libcurl stops; a limit
  // of 5 would give 6 logged requests.
  EXPECT_EQ(origin.Log().size(), static_cast<std::size_t>(platform::net::kMaxRedirects + 1));
}

TEST(TransportPolicyTest, OnlyHttpAndHttpsEvenAfterARedirect) {
  devbackend::RangeServer origin;
  ASSERT_NE(origin.Start(), 0);
  origin.AddData("/to-file", "x", devbackend::Faults{.redirect_to = "file:///etc/hostname"});
  origin.AddData("/to-ftp", "x", devbackend::Faults{.redirect_to = "ftp://127.0.0.1/f.bin"});
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"file URL", "file:///etc/hostname"},
      {"redirect to a file URL", origin.Url("/to-file")},
      {"redirect to an ftp URL", origin.Url("/to-ftp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The direct file URL and the redirects to file and ftp URLs all fail as unsupported, so the
    // protocol limit covers the first request and every redirect.
    EXPECT_EQ(Fetch(c.url), CURLE_UNSUPPORTED_PROTOCOL);
  }
}

// Each case is timed, so a bound that fails to act shows up as a run near the server's 20 seconds.
TEST(TransportPolicyTest, TransfersEndAtTheirTimeouts) {
  devbackend::RangeServer origin;
  ASSERT_NE(origin.Start(), 0);
  // Sends nothing of the body for 20 s.
  origin.AddData("/stall", std::string(1000, 's'), devbackend::Faults{.stall_after_bytes = 0, .stall_ms = 20000});
  // 200 bytes a second: 20 s for the whole body.
  origin.AddData("/slow", std::string(4000, 'r'), devbackend::Faults{.rate_limit = 200});
  origin.AddData("/quick", std::string(1000, 'q'));
  struct Case {
    const char* name;
    const char* path;
    Timeouts timeouts;
    CURLcode result;
  } cases[] = {
      {"no bounds, quick answer", "/quick", {}, CURLE_OK},
      {"stall below the low-speed limit", "/stall", {.low_speed_bytes = 1, .low_speed_seconds = 1},
       CURLE_OPERATION_TIMEDOUT},
      {"slow body past the total time-out", "/slow", {.total_ms = 500}, CURLE_OPERATION_TIMEDOUT},
      {"defaults: a quick answer is not cut", "/quick", platform::net::kDefaultTimeouts, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(origin.Url(c.path), c.timeouts), c.result);
    // Ended by the bound, long before the server would have finished.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace
