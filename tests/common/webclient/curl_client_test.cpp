#include "src/common/webclient/curl_client.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/net/transport.h"
#include "platform/text/text.h"
#include "src/common/webclient/backend_settings.h"
#include "src/common/webclient/winhttp_client.h"
#include "tests/common/webclient/network_test_env.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tools/devbackend/api/signature.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tmpfs_mount.h"

namespace {

using test_support::ReadFile;

using devbackend::FaultKind;
using devbackend::FaultStep;

class CurlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_test::ResetBackend();
    sink_ = net_test::InstallRecordingSink();
    platform::net::SetDefaultTimeoutsForTesting(platform::net::kDefaultTimeouts);
  }
  void TearDown() override { platform::net::SetDefaultTimeoutsForTesting(platform::net::kDefaultTimeouts); }

  // Builds a plain-HTTP URL for a route on the shared backend.
  std::string Url(const char* route) const {
    return net_test::SharedBackend().http_base() + route;
  }

  std::shared_ptr<net_test::RecordingSink> sink_;
};

TEST_F(CurlClientTest, SignedPostArrivesWithExactBytesAndValidSignature) {
  net_test::WriteData("recall.json", {{"Cmd", {{"content", "x"}}}});
  // Compact JSON with non-ASCII UTF-8: the signature covers the bytes exactly as sent.
  const std::string body =
      "{\"condition\":{\"bid\":\"pral\"},\"reqHead\":{\"cmd\":\"Cmd\",\"note\":\"\xe5\xa2\xa8\"}}";
  // The body holds non-ASCII bytes, and the backend's signature check must still pass over them
  // byte for byte.
  const web_client::Response r = web_client::curl::Post(Url(devbackend::kRecallRoute), body, 0, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_NE(r.body.find("\"fieldS\""), std::string::npos);
  EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos);

  const auto requests = net_test::SharedBackend().Requests(devbackend::kRecallRoute);
  ASSERT_EQ(requests.size(), 1u);
  // The backend keeps the received body as raw bytes, so equality shows the client sent exactly
  // what it signed, without re-encoding.
  EXPECT_EQ(requests[0].body, body);
  EXPECT_TRUE(requests[0].signature_ok);
  // The business id comes from the body's condition.bid. Compare the next test, where a body
  // without a condition gets "pc_kivo".
  EXPECT_EQ(requests[0].Header("Zuz-Access-Businessid"), "pral");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("User-Agent"), "");  // libcurl sends none; WinHttp does
}

TEST_F(CurlClientTest, WrongSigningKeyIsRejectedByTheBackend) {
  web_client::curl::CurlClient client;
  client.url = Url(devbackend::kInstallSourceRoute);
  client.body = "{\"source_id\":\"x\"}";
  // A key the backend does not share; its signature check fails and it answers 401 instead of
  // handling the request.
  client.sign_key = "ffffffffffffffffffffffffffffffff";
  const web_client::Response r = client.Post();
  EXPECT_EQ(r.http_code, 401);
}

TEST_F(CurlClientTest, CurlClientSendsItsOwnSortedHeaderSet) {
  web_client::curl::CurlClient client;
  client.url = Url(devbackend::kInstallSourceRoute);
  client.body = "{\"source_id\":\"a\"}";
  // A caller's Content-Type is overwritten with application/json, while unrelated headers such as
  // X-Extra pass through unchanged.
  client.headers["Content-Type"] = "text/plain";  // replaced by application/json
  client.headers["X-Extra"] = "1";
  const web_client::Response r = client.Post();
  EXPECT_EQ(r.http_code, 200);
  const auto requests = net_test::SharedBackend().Requests(devbackend::kInstallSourceRoute);
  ASSERT_EQ(requests.size(), 1u);
  const auto& rec = requests[0];
  EXPECT_TRUE(rec.signature_ok);
  EXPECT_EQ(rec.Header("Zuz-Access-Businessid"), "pc_kivo");
  EXPECT_EQ(rec.Header("Content-Type"), "application/json");
  EXPECT_EQ(rec.Header("Content-Length"), std::to_string(client.body.size()));
  EXPECT_EQ(rec.Header("X-Extra"), "1");
  // No request id header is sent, so the header lookup yields an empty string.
  EXPECT_EQ(rec.Header("Zuz-Access-Requestid"), "");
  // The nonce goes out in decimal after a cast to 32-bit unsigned, so a negative or wider nonce
  // appears as its low 32 bits read unsigned.
  EXPECT_EQ(rec.Header("Zuz-Access-Nonce"), std::to_string(static_cast<std::uint32_t>(client.nonce)));
}

TEST_F(CurlClientTest, EmptyBodyIsSignedAndSentWithLengthZero) {
  web_client::curl::CurlClient client;
  client.url = Url(devbackend::kInstallSourceRoute);
  // With no body set, the request still goes out with Content-Length 0, and the backend accepts
  // the signature over the empty body.
  client.Post();
  const auto requests = net_test::SharedBackend().Requests(devbackend::kInstallSourceRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Length"), "0");
  EXPECT_TRUE(requests[0].signature_ok);
}

// The shared backend's HTTPS certificate chains to a CA the client trusts. A second backend
// started with its own tls_dir makes its own certificate, which the client rejects during the
// handshake.
TEST_F(CurlClientTest, HttpsVerifiesAgainstTheTrustedTestCa) {
  const std::string url = net_test::SharedBackend().https_base() + devbackend::kRecallRoute;
  const web_client::Response ok = web_client::curl::Post(url, "{\"reqHead\":{\"cmd\":\"c\"}}", 0, 0);
  EXPECT_EQ(ok.error_code, 0);
  EXPECT_EQ(ok.http_code, 200);

  // A backend whose certificate comes from another (untrusted) CA is refused.
  test_support::TempDir dir;
  devbackend::BackendOptions options;
  options.data_dir = dir.path();
  options.tls = true;
  options.tls_dir = dir.path() / "tls";
  devbackend::Backend other(options);
  other.Start();
  const web_client::Response bad =
      web_client::curl::Post(other.https_base() + devbackend::kRecallRoute, "{}", 0, 0);
  EXPECT_EQ(bad.error_code, CURLE_PEER_FAILED_VERIFICATION);
  // No request was recorded, because verification fails before any HTTP bytes reach the second
  // backend.
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(CurlClientTest, OnlyHttpAndHttpsEvenThroughRedirects) {
  net_test::LocalServer local;
  local.server().Post("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  local.Start();
  test_support::ScopedMachine machine;
  std::filesystem::create_directories(platform::machine::ToNativePath(L"C:\\dl"));
  const web_client::Response direct = web_client::curl::Download("file:///etc/hostname", L"C:\\dl\\a", 1 << 20);
  EXPECT_EQ(direct.error_code, CURLE_UNSUPPORTED_PROTOCOL);
  // Post follows redirects: the file URL is refused.
  const web_client::Response redirected =
      web_client::curl::PerformPost(local.base() + "/to-file", nullptr, "{}", 0, 0, "");
  EXPECT_NE(redirected.error_code, 0);
  EXPECT_TRUE(redirected.body.empty());
}

// The handler answers only after 40 redirects. An hits value of 11 means one first request plus
// ten followed redirects, after which libcurl stops with CURLE_TOO_MANY_REDIRECTS. The handler is
// also registered for GET, so the loop continues whichever method the client uses after a
// redirect.
TEST_F(CurlClientTest, PostFollowsAtMostTenRedirects) {
  // A loop that the server would end with an answer after its 40th redirect.
  net_test::LocalServer local;
  std::atomic<int> hits{0};
  auto loop = [&](const httplib::Request&, httplib::Response& res) {
    if (++hits <= 40) {
      res.set_redirect("/loop");
    } else {
      res.set_content("{}", "application/json");
    }
  };
  local.server().Post("/loop", loop);
  local.server().Get("/loop", loop);
  local.Start();
  const web_client::Response r =
      web_client::curl::PerformPost(local.base() + "/loop", nullptr, "{}", 0, 0, "");
  EXPECT_EQ(r.error_code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(hits.load(), 11);
}

TEST_F(CurlClientTest, MonitorReportsSuccessAndFailureSets) {
  struct Case {
    int status;
    bool failure;
  };
  // Statuses below 400 count as success (result "0" and no request body in the event); 400 and
  // above count as failure.
  const Case cases[] = {{200, false}, {399, false}, {400, true}, {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case resets the backend and installs a new sink, so it sees only its own fault and
    // exactly one monitor event.
    net_test::ResetBackend();
    sink_ = net_test::InstallRecordingSink();
    if (c.status != 200) {
      net_test::SharedBackend().faults().Add(devbackend::kRecallRoute,
                                             FaultStep{FaultKind::kStatus, c.status});
    }
    const std::string body = "{\"reqHead\":{\"cmd\":\"c\"}}";
    const web_client::Response r = web_client::curl::Post(Url(devbackend::kRecallRoute), body, 0, 0);
    EXPECT_EQ(r.http_code, c.status);
    const auto events = sink_->Events("cgi_monitor");
    ASSERT_EQ(events.size(), 1u);
    const auto& p = events[0].params;
    EXPECT_EQ(p.at("cgi_request_url"), Url(devbackend::kRecallRoute));
    EXPECT_EQ(p.at("cgi_request_method"), "Post");
    EXPECT_EQ(p.at("type"), "1");
    EXPECT_EQ(p.at("cgi_request_result"), c.failure ? "-1" : "0");
    // Only failure events carry the request body, together with the HTTP code, error code 0, the
    // response body and a response header containing the status.
    EXPECT_EQ(p.count("cgi_request_body"), c.failure ? 1u : 0u);
    if (c.failure) {
      EXPECT_EQ(p.at("cgi_request_body"), body);
      EXPECT_EQ(p.at("cgi_request_http_code"), std::to_string(c.status));
      EXPECT_EQ(p.at("cgi_request_error_code"), "0");
      EXPECT_EQ(p.at("cgi_request_response_body"), r.body);
      EXPECT_NE(p.at("cgi_request_response_header").find(std::to_string(c.status)),
                std::string::npos);
    }
  }
}

TEST_F(CurlClientTest, RefusedConnectionReportsHttpZeroAndTheCurlCode) {
  // ClosedPort gives a port nothing listens on, so the connect is refused. The result is HTTP code
  // 0, the curl code, and one monitor event carrying both.
  const std::string url = "http://127.0.0.1:" + std::to_string(net_test::ClosedPort()) + "/v3/x";
  const web_client::Response r = web_client::curl::Post(url, "{}", 0, 0);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_EQ(r.error_code, CURLE_COULDNT_CONNECT);
  const auto events = sink_->Events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_http_code"), "0");
  EXPECT_EQ(events[0].params.at("cgi_request_error_code"), std::to_string(CURLE_COULDNT_CONNECT));
}

// Answers a hostile server gives: each ends the call like a network error, within bounds of
// memory and time, or (a deep body) arrives as it was sent; none crashes or hangs.
TEST_F(CurlClientTest, HostileAnswersEndTheCallWithinBounds) {
  // A 1 MiB body cap passed to Post, far below the 256 MiB endless body.
  constexpr std::size_t kCap = 1 << 20;
  const struct {
    const char* what;
    FaultKind kind;
    std::int64_t size;
    int error;  // CURLcode
  } cases[] = {
      {"a charset 60,000 characters long", FaultKind::kLongHeader, 60000, CURLE_WRITE_ERROR},
      {"a thousand header lines", FaultKind::kManyHeaders, 1000, CURLE_WRITE_ERROR},
      {"a body that does not end (stops at 256 MiB)", FaultKind::kEndlessBody, 256 << 20, CURLE_WRITE_ERROR},
      {"a body nested 100,000 deep", FaultKind::kDeepBody, 100000, CURLE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultStep step{c.kind};
    step.size = c.size;
    net_test::SharedBackend().faults().Add(devbackend::kRecallRoute, step);
    // Peak resident size is read before the call. Growth of less than 64 MiB shows that the
    // endless body was dropped at the cap and not buffered. The check runs only where resident
    // size means something.
    const std::uint64_t peak_before = net_test::PeakRssBytes();
    const auto started = std::chrono::steady_clock::now();
    const web_client::Response r = web_client::curl::Post(Url(devbackend::kRecallRoute), "{\"reqHead\":{\"cmd\":\"c\"}}",
                                                          0, 0, nullptr, kCap);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (test_support::kResidentSizeIsMeaningful) {
      EXPECT_LT(net_test::PeakRssBytes() - peak_before, 64u << 20);
    }
    EXPECT_EQ(r.error_code, c.error) << web_client::DescribeError(r);
    EXPECT_EQ(r.error_layer, c.error == CURLE_OK ? web_client::ErrorLayer::kNone : web_client::ErrorLayer::kCurl);
    EXPECT_LE(r.body.size(), kCap);
    // Headers are bounded as well: at most kMaxHeaderLines lines of kMaxHeaderLineBytes each, so
    // the long charset and the thousand lines both end the call with a write error.
    EXPECT_LE(r.header.size(), platform::net::kMaxHeaderLineBytes * platform::net::kMaxHeaderLines);
    if (c.error == CURLE_OK) {
      // The client does not read the body: it arrives whole (three values nested that deep).
      EXPECT_EQ(r.http_code, 200);
      // Nesting 100,000 levels costs at least an opening and a closing byte per level for each of
      // the three values: 3 × 2 × 100,000 = 600,000 bytes.
      EXPECT_GT(r.body.size(), 3 * 2 * 100000u);
    } else {
      // Each capped answer counts as a failed backend response, the same as a network error.
      EXPECT_TRUE(web_client::IsBackendResponseFailed(r));
    }
  }
}

// A code means nothing without its layer: ENOENT and CURLE_FAILED_INIT are both 2.
TEST_F(CurlClientTest, ErrorsNameTheirLayer) {
  // Each case's DescribeError must start with its layer's prefix, which rfind(prefix, 0) == 0
  // tests. The download and upload fail while opening the local file, before port 1 is ever
  // dialled, so they report errno values and not curl codes.
  test_support::ScopedMachine machine;
  const std::string refused = "http://127.0.0.1:" + std::to_string(net_test::ClosedPort()) + "/v3/x";
  const struct {
    const char* what;
    std::function<web_client::Response()> call;
    web_client::ErrorLayer layer;
    int code;
    const char* described;
  } cases[] = {
      {"a download into a missing folder",
       [] { return web_client::curl::Download("http://127.0.0.1:1/x", L"C:\\missing\\x.7z", 10); },
       web_client::ErrorLayer::kSystem, ENOENT, "errno 2 ("},
      {"an upload of a missing file",
       [] { return web_client::curl::UploadFile("http://127.0.0.1:1/x", L"C:\\missing.7z"); },
       web_client::ErrorLayer::kSystem, ENOENT, "errno 2 ("},
      {"a refused connection", [&] { return web_client::curl::Post(refused, "{}", 0, 0); },
       web_client::ErrorLayer::kCurl, CURLE_COULDNT_CONNECT, "curl 7 ("},
      {"the WinHttp client's refused connection", [&] { return web_client::winhttp::Post(refused, "{}"); },
       web_client::ErrorLayer::kWinHttp, 12029, "winhttp 12029"},
      {"success", [&] { return web_client::curl::Post(Url(devbackend::kRecallRoute), "{\"reqHead\":{\"cmd\":\"c\"}}", 0, 0); },
       web_client::ErrorLayer::kNone, 0, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const web_client::Response r = c.call();
    EXPECT_EQ(r.error_layer, c.layer);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(web_client::DescribeError(r).rfind(c.described, 0), 0u) << web_client::DescribeError(r);
  }
}

TEST_F(CurlClientTest, MonitorCountIsGapFreeAcrossThreads) {
  // 4 threads each post 5 times, giving 20 monitor events whose counts are collected into a set.
  constexpr int kThreads = 4, kPerThread = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        web_client::curl::Post(Url(devbackend::kRecallRoute), "{\"reqHead\":{\"cmd\":\"c\"}}", 0, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> counts;
  for (const auto& e : sink_->Events("cgi_monitor")) counts.insert(std::stoull(e.params.at("count")));
  // Twenty distinct counts whose span (max − min + 1) is also 20 form one unbroken run, with no
  // duplicate and no skipped number across threads.
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*counts.rbegin() - *counts.begin() + 1, counts.size());
}

TEST_F(CurlClientTest, StalledServerEndsAtTheLowSpeedLimit) {
  // Below 100 B/s for 1 s (the short request body alone stays under it).
  platform::net::SetDefaultTimeoutsForTesting({.connect_ms = 2000, .low_speed_bytes = 100, .low_speed_seconds = 1});
  net_test::SharedBackend().faults().Add(devbackend::kRecallRoute,
                                         FaultStep{FaultKind::kStall, 0, 20000});
  const web_client::Response r =
      web_client::curl::Post(Url(devbackend::kRecallRoute), "{\"reqHead\":{\"cmd\":\"c\"}}", 0, 0);
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(CurlClientTest, AbortCheckEndsAStalledPost) {
  net_test::SharedBackend().faults().Add(devbackend::kRecallRoute,
                                         FaultStep{FaultKind::kStall, 0, 20000});
  int asked = 0;
  const auto started = std::chrono::steady_clock::now();
  const web_client::Response r = web_client::curl::Post(Url(devbackend::kRecallRoute), "{\"reqHead\":{\"cmd\":\"c\"}}",
                                                        0, 0, [&] { return ++asked > 1; });
  EXPECT_EQ(r.error_code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_EQ(asked, 2);
  // Ended by the check, long before the server's 20 s stall.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(CurlClientTest, ProxyFromTheEnvironmentIsNotUsed) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(net_test::ClosedPort());
  // Both proxy variables point at a closed port and are restored when the lambda returns. A 200
  // from the backend shows the client connected directly.
  const web_client::Response r = [&] {
    const test_support::ScopedEnv http_proxy("http_proxy", closed.c_str());
    const test_support::ScopedEnv all_proxy("ALL_PROXY", closed.c_str());
    return web_client::curl::Post(Url(devbackend::kRecallRoute), "{\"reqHead\":{\"cmd\":\"c\"}}", 0, 0);
  }();
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
}

TEST_F(CurlClientTest, DownloadWritesBodyWhateverTheStatus) {
  test_support::ScopedMachine machine;
  std::filesystem::create_directories(platform::machine::ToNativePath(L"C:\\dl"));
  net_test::LocalServer local;
  local.server().Get("/pic.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'x'), "image/png");
  });
  local.Start();
  // Download writes the body to the file and leaves Response::body empty. The file holds the
  // 8-byte prefix plus 5000 bytes, which is 5008.
  web_client::Response ok = web_client::curl::Download(local.base() + "/pic.png", L"C:\\dl\\pic.png", 1 << 20);
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_EQ(ok.error_code, 0);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(ReadFile(platform::machine::ToNativePath(L"C:\\dl\\pic.png")).size(), 5008u);

  // A 404 still creates the target file, and its monitor event records the body as the string
  // "null".
  web_client::Response missing = web_client::curl::Download(local.base() + "/none", L"C:\\dl\\none", 1 << 20);
  EXPECT_EQ(missing.http_code, 404);
  EXPECT_TRUE(std::filesystem::exists(platform::machine::ToNativePath(L"C:\\dl\\none")));
  const auto events = sink_->Events("cgi_monitor");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
  EXPECT_EQ(events[1].params.at("cgi_request_body"), "null");
}

TEST_F(CurlClientTest, DownloadWritesAtMostTheLimitAndOnlyWhatTheDiskTakes) {
  test_support::ScopedMachine machine;
  const auto dir = platform::machine::ToNativePath(L"C:\\dl");
  std::filesystem::create_directories(dir);
  // A disk (64 KiB) that cannot take the 100,000 bytes.
  const test_support::TmpfsMount full(dir / "full", 64);
  // 300,000 pseudo-random bytes from seed 3. ServeBodies answers /sized, /long and /endless from
  // them, so any written file must be a prefix of this blob.
  const std::string blob = net_test::RandomBytes(300000, 3);
  net_test::LocalServer local;
  net_test::ServeBodies(local, blob);
  local.Start();
  const std::uint64_t kLimit = 100000;
  struct Case {
    const char* name;
    const char* route;
    const wchar_t* file;
    int error;
  };
  const Case cases[] = {
      {"body of the expected size", "/sized", L"C:\\dl\\a.bin", 0},
      {"announced body above the limit", "/long", L"C:\\dl\\b.bin", CURLE_WRITE_ERROR},
      {"chunked body that goes on", "/endless", L"C:\\dl\\c.bin", CURLE_WRITE_ERROR},
      {"full disk", "/sized", L"C:\\dl\\full\\full.bin", CURLE_WRITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the mount, the full-disk case is skipped here and reported by the GTEST_SKIP at the
    // end, after the other cases have run.
    if (std::string(c.name) == "full disk" && !full.mounted()) continue;
    const web_client::Response r = web_client::curl::Download(local.base() + c.route, c.file, kLimit);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, c.error);
    // A full disk leaves only what the disk took, so its file's contents are not compared.
    if (std::string(c.name) == "full disk") continue;
    const std::string written = ReadFile(platform::machine::ToNativePath(c.file));
    EXPECT_LE(written.size(), kLimit);
    EXPECT_TRUE(written == blob.substr(0, written.size())) << "the file holds the body's first bytes";
    // The successful download writes exactly kLimit bytes. The failing ones stop at or before the
    // limit, still holding the body's first bytes.
    if (c.error == 0) {
      EXPECT_EQ(written.size(), kLimit);
    }
  }
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs here: the full disk was not tried";
}

TEST_F(CurlClientTest, DownloadIntoMissingFolderFailsWithoutTransfer) {
  test_support::ScopedMachine machine;
  net_test::LocalServer local;
  int hits = 0;
  local.server().Get("/pic.png", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "image/png");
  });
  local.Start();
  // The folder is missing, so the file cannot be opened: the call returns ENOENT with HTTP code 0,
  // no request reaches the server, and no monitor event is sent.
  const web_client::Response r =
      web_client::curl::Download(local.base() + "/pic.png", L"C:\\no\\such\\folder\\pic.png", 1 << 20);
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_EQ(hits, 0);
  EXPECT_TRUE(sink_->Events("cgi_monitor").empty());
}

// A link planted under the name a download writes or an upload reads is never followed, by
// either client: the call fails, the link's target keeps its bytes (a dangling link's is never
// made), and where the file is opened before the transfer no request is made.
TEST_F(CurlClientTest, ALinkUnderTheFileNameIsNeverFollowed) {
  test_support::ScopedMachine machine;
  test_support::TempDir outside;
  const auto victim = outside.path() / "victim";
  ASSERT_TRUE(test_support::WriteFile(victim, "keep"));
  const auto dir = platform::machine::ToNativePath(L"C:\\dl");
  std::filesystem::create_directories(dir);
  // One link points at an existing file outside the download folder, the other at a name that does
  // not exist, so both a real target and a dangling one are tried.
  std::filesystem::create_symlink(victim, dir / "link");
  std::filesystem::create_symlink(outside.path() / "nowhere", dir / "dangling");
  net_test::LocalServer local;
  std::atomic<int> requests{0};
  local.server().Get("/pic.png", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("PNGDATA", "image/png");
  });
  local.server().Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("{}", "application/json");
  });
  local.Start();
  const std::string pic = local.base() + "/pic.png";
  const std::string upload = local.base() + "/upload";
  // The libcurl calls open the file before any transfer and fail with ELOOP and no request. The
  // WinHttp download makes its one request and then fails on the write.
  constexpr int kWriteFault = 29;  // Windows' ERROR_WRITE_FAULT
  const struct {
    const char* name;
    std::function<web_client::Response(const std::wstring&)> call;
    web_client::ErrorLayer layer;
    int error;
    int requests;
  } cases[] = {
      {"libcurl download", [&](const std::wstring& path) { return web_client::curl::Download(pic, path, 1 << 20); },
       web_client::ErrorLayer::kSystem, ELOOP, 0},
      {"WinHttp download",
       [&](const std::wstring& path) {
         return web_client::winhttp::Download(pic, path, 1 << 20, nullptr, std::nullopt);
       },
       web_client::ErrorLayer::kWinHttp, kWriteFault, 1},
      {"libcurl upload", [&](const std::wstring& path) { return web_client::curl::UploadFile(upload, path); },
       web_client::ErrorLayer::kSystem, ELOOP, 0},
  };
  for (const auto& c : cases) {
    for (const wchar_t* path : {L"C:\\dl\\link", L"C:\\dl\\dangling"}) {
      SCOPED_TRACE(std::string(c.name) + " " + platform::text::WideToUtf8(path));
      // The counter is reset per case and path, so each expectation counts only the requests that
      // call made.
      requests = 0;
      const web_client::Response r = c.call(path);
      EXPECT_EQ(r.error_layer, c.layer);
      EXPECT_EQ(r.error_code, c.error) << web_client::DescribeError(r);
      EXPECT_EQ(requests.load(), c.requests);
      EXPECT_EQ(ReadFile(victim), "keep");
      EXPECT_FALSE(std::filesystem::exists(outside.path() / "nowhere"));
      // The link itself is left in place and is neither replaced nor removed.
      EXPECT_TRUE(std::filesystem::is_symlink(platform::machine::ToNativePath(path)));
    }
  }
}

TEST_F(CurlClientTest, UploadStreamsTheFileAsMultipart) {
  test_support::ScopedMachine machine;
  const auto native = platform::machine::ToNativePath(L"C:\\diag\\package.7z");
  std::filesystem::create_directories(native.parent_path());
  // 3 MiB plus 7 bytes of pseudo-random content from seed 7, written in binary so the backend's
  // stored copy can be compared byte for byte.
  std::string content(3 * 1024 * 1024 + 7, '\0');
  std::mt19937 rng(7);
  for (char& c : content) c = static_cast<char>(rng());
  std::ofstream(native, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  const std::string url = Url(devbackend::kUploadRoute) + std::string("?remote_path=a/b/c.7z");
  const web_client::Response r = web_client::curl::UploadFile(url, L"C:\\diag\\package.7z");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.body.empty());

  const auto requests = net_test::SharedBackend().Requests(devbackend::kUploadRoute);
  ASSERT_EQ(requests.size(), 1u);
  std::map<std::string, devbackend::UploadedPart> parts;
  for (const auto& p : requests[0].parts) parts[p.name] = p;
  // The backend sees exactly three parts: a cache-control field, a content-type field and the file
  // part named "data", whose stored bytes equal the source.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["cache-control:"].content, "no-cache");
  EXPECT_EQ(parts["content-type:"].content, "multipart/form-data");
  EXPECT_EQ(parts["file"].filename, "data");
  EXPECT_EQ(parts["file"].size, content.size());
  EXPECT_EQ(ReadFile(parts["file"].stored_path), content);
}

TEST_F(CurlClientTest, UploadMonitorCarriesNameAndSizeNotBytes) {
  test_support::ScopedMachine machine;
  const auto native = platform::machine::ToNativePath(L"C:\\diag\\secret.7z");
  std::filesystem::create_directories(native.parent_path());
  std::ofstream(native, std::ios::binary) << "PRIVATE-DIAGNOSIS-CONTENT";
  // A 500 forces a failure event, which carries the request body. For an upload, that body must be
  // the file's base name and size, never its contents.
  net_test::SharedBackend().faults().Add(devbackend::kUploadRoute, FaultStep{FaultKind::kStatus, 500});
  const web_client::Response r =
      web_client::curl::UploadFile(Url(devbackend::kUploadRoute), L"C:\\diag\\secret.7z");
  EXPECT_EQ(r.http_code, 500);
  const auto events = sink_->Events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  const std::string& body = events[0].params.at("cgi_request_body");
  EXPECT_EQ(body.find("PRIVATE"), std::string::npos);
  // "PRIVATE-DIAGNOSIS-CONTENT" is 25 bytes, which gives size 25.
  EXPECT_EQ(nlohmann::json::parse(body), (nlohmann::json{{"file", "secret.7z"}, {"size", 25}}));
}

TEST_F(CurlClientTest, UploadOfUnopenableFileFailsWithoutTransfer) {
  test_support::ScopedMachine machine;
  // An unopenable file ends the call with ENOENT and HTTP code 0 before any request, so neither
  // the backend nor the sink records anything.
  const web_client::Response r =
      web_client::curl::UploadFile(Url(devbackend::kUploadRoute), L"C:\\diag\\missing.7z");
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_TRUE(net_test::SharedBackend().Requests(devbackend::kUploadRoute).empty());
  EXPECT_TRUE(sink_->Events("cgi_monitor").empty());
}

}  // namespace
