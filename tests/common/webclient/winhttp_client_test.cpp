/*
 * Exercises the WinHTTP-style client end to end. Post and Download run against the shared backend
 * and against LocalServer instances that play charsets, chunked bodies, stalls, proxies and large
 * bodies. Each test starts from ResetBackend() and a fresh RecordingSink, so the backend requests
 * and cgi_monitor events a test counts come from that test only. In these tests a failure before
 * any answer shows as http_code 404 with a WinHTTP or Windows error code, while a failure storing
 * the body comes with http_code 200. Tests that write to Windows paths hold a ScopedMachine and
 * check files through ToNativePath.
 */
#include "src/common/webclient/winhttp_client.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/text/text.h"
#include "tests/common/webclient/network_test_env.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tmpfs_mount.h"

namespace {

using test_support::ReadFile;

using devbackend::FaultKind;
using devbackend::FaultStep;
namespace wh = platform::winhttp;

class WinHttpClientTest : public ::testing::Test {
 protected:
  // Runs before each test, so faults and recorded requests left by an earlier test never reach
  // this one.
  void SetUp() override {
    net_test::ResetBackend();
    sink_ = net_test::InstallRecordingSink();
  }
  std::shared_ptr<net_test::RecordingSink> sink_;
};

TEST_F(WinHttpClientTest, SignedPostOverHttpAndHttps) {
  // Data for command c, which the request body below names; the answer must carry this content.
  net_test::WriteData("recall.json", {{"c", {{"content", "v"}}}});
  const std::string body = "{\"reqHead\":{\"cmd\":\"c\"}}";
  for (const std::string& base :
       {net_test::SharedBackend().http_base(), net_test::SharedBackend().https_base()}) {
    SCOPED_TRACE(base);
    // Cleared for each base so the count of one request covers just this iteration.
    net_test::SharedBackend().ClearRequests();
    const web_client::Response r = web_client::winhttp::Post(base + devbackend::kRecallRoute, body);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_NE(r.body.find("\"fieldS\":{\"content\":\"v\"}"), std::string::npos);
    const auto requests = net_test::SharedBackend().Requests(devbackend::kRecallRoute);
    ASSERT_EQ(requests.size(), 1u);
    // The backend checks the signature with kTestSignKey, the key the client read from the
    // environment.
    EXPECT_TRUE(requests[0].signature_ok);
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].Header("User-Agent"), "PlaynookInstaller");
  }
  // One cgi_monitor event per Post, and there were two Posts.
  EXPECT_EQ(sink_->Events("cgi_monitor").size(), 2u);
}

// A second backend with its own TLS folder and no signing key; its certificate comes from that
// folder, not from the CA file the client trusts.
TEST_F(WinHttpClientTest, UntrustedCertificateFails) {
  test_support::TempDir dir;
  devbackend::BackendOptions options;
  options.data_dir = dir.path();
  options.tls = true;
  options.tls_dir = dir.path() / "tls";
  devbackend::Backend other(options);
  other.Start();
  const web_client::Response r =
      web_client::winhttp::Post(other.https_base() + devbackend::kRecallRoute, "{}");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, static_cast<int>(wh::ERROR_WINHTTP_SECURE_FAILURE));
  // The handshake fails before any request is recorded.
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(WinHttpClientTest, BadVerbAndEmptyUrlFailBeforeAnyConnection) {
  // The verb must match exactly: "Get" is refused with error 87 before any connection and the
  // status code text stays "404". An empty URL is refused with error 3.
  web_client::winhttp::WinHttpClient get(
      platform::text::Utf8ToWide(net_test::SharedBackend().http_base() + "/x"), nullptr);
  EXPECT_FALSE(get.Request(false, L"Get"));
  EXPECT_EQ(get.last_error(), 87u);
  EXPECT_EQ(get.GetStatusCode(), L"404");
  web_client::winhttp::WinHttpClient empty(L"", nullptr);
  EXPECT_FALSE(empty.Request(false, L"GET"));
  EXPECT_EQ(empty.last_error(), 3u);
  // Neither client reached the backend.
  EXPECT_TRUE(net_test::SharedBackend().Requests().empty());
}

TEST_F(WinHttpClientTest, AnswerTextFollowsTheCharset) {
  net_test::LocalServer local;
  // The same text is sent GBK-encoded on one route and UTF-8-encoded on the other, and it must
  // come back as UTF-8 either way, so the client converts according to the charset in
  // Content-Type.
  const std::wstring text = L"墨帆星仓";
  local.server().Post("/gbk", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(platform::text::WideToGbk(text), "application/json; charset=gbk");
  });
  local.server().Post("/utf8", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(platform::text::WideToUtf8(text), "application/json; charset=UTF-8");
  });
  local.Start();
  for (const char* path : {"/gbk", "/utf8"}) {
    SCOPED_TRACE(path);
    const web_client::Response r = web_client::winhttp::Post(local.base() + path, "{}");
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.body, platform::text::WideToUtf8(text));
  }
}

TEST_F(WinHttpClientTest, DownloadStreamsLargeBodyAndReportsProgress) {
  test_support::ScopedMachine machine;
  std::filesystem::create_directories(platform::machine::ToNativePath(L"C:\\dl"));
  // Random bytes make any misplaced or dropped chunk show up in the file comparison.
  std::string blob(4 * 1024 * 1024 + 13, '\0');
  std::mt19937 rng(11);
  for (char& c : blob) c = static_cast<char>(rng());
  net_test::LocalServer local;
  local.server().Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(blob, "application/octet-stream");
  });
  local.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // Two writes of 50000 bytes at offsets 0 and 50000, then done at 100000, so the chunked body
    // is the blob's first 100000 bytes with no Content-Length.
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= 100000) {
                                         sink.done();
                                       } else {
                                         sink.write(blob.data() + offset, 50000);
                                       }
                                       return true;
                                     });
  });
  local.Start();

  std::vector<double> progress;
  // The limit is the blob's own size, so the whole body fits.
  const web_client::Response r = web_client::winhttp::Download(
      local.base() + "/blob", L"C:\\dl\\blob.bin", blob.size(), [&](double p) { progress.push_back(p); },
      std::nullopt);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(ReadFile(platform::machine::ToNativePath(L"C:\\dl\\blob.bin")), blob);
  ASSERT_FALSE(progress.empty());
  // Progress ends at exactly 100 and never goes down.
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // Without a Content-Length there is no progress.
  std::vector<double> none;
  // The limit stays above 100000, so only the missing Content-Length can explain an empty progress
  // list.
  const web_client::Response c = web_client::winhttp::Download(
      local.base() + "/chunked", L"C:\\dl\\chunked.bin", blob.size(), [&](double p) { none.push_back(p); },
      std::nullopt);
  EXPECT_EQ(c.http_code, 200);
  EXPECT_EQ(ReadFile(platform::machine::ToNativePath(L"C:\\dl\\chunked.bin")), blob.substr(0, 100000));
  EXPECT_TRUE(none.empty());
}

TEST_F(WinHttpClientTest, DownloadWritesThe404Page) {
  test_support::ScopedMachine machine;
  std::filesystem::create_directories(platform::machine::ToNativePath(L"C:\\dl"));
  net_test::LocalServer local;
  // A 404 with a body: Download still stores that body and reports the status.
  local.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  local.Start();
  const web_client::Response r =
      web_client::winhttp::Download(local.base() + "/gone", L"C:\\dl\\page.html", 1 << 20, nullptr,
                                    std::nullopt);
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(ReadFile(platform::machine::ToNativePath(L"C:\\dl\\page.html")), "<html>not here</html>");
  const auto events = sink_->Events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
}

TEST_F(WinHttpClientTest, DownloadWritesAtMostTheLimitAndOnlyWhatTheDiskTakes) {
  test_support::ScopedMachine machine;
  const auto dir = platform::machine::ToNativePath(L"C:\\dl");
  std::filesystem::create_directories(dir);
  // A disk (64 KiB) that cannot take the 100,000 bytes.
  const test_support::TmpfsMount full(dir / "full", 64);
  // 300000 bytes, three times the limit, so /long announces more than the limit in its
  // Content-Length.
  const std::string blob = net_test::RandomBytes(300000, 3);
  net_test::LocalServer local;
  net_test::ServeBodies(local, blob);
  local.Start();
  // The /sized body is exactly this long, so it is the case that finishes with error 0 and a full
  // file.
  const std::uint64_t kLimit = 100000;
  // Windows' ERROR_FILE_TOO_LARGE, ERROR_DISK_FULL and ERROR_PATH_NOT_FOUND.
  constexpr int kFileTooLarge = 223, kDiskFull = 112, kPathNotFound = 3;
  struct Case {
    const char* name;
    const char* route;
    const wchar_t* file;
    int error;
  };
  // Example: /long announces 300000 > 100000 and ends with 223; /endless sends no length, keeps
  // going, and also ends with 223; the missing folder C:\none ends with 3 and leaves no file.
  const Case cases[] = {
      {"body of the expected size", "/sized", L"C:\\dl\\a.bin", 0},
      {"announced body above the limit", "/long", L"C:\\dl\\b.bin", kFileTooLarge},
      {"chunked body that goes on", "/endless", L"C:\\dl\\c.bin", kFileTooLarge},
      {"full disk", "/sized", L"C:\\dl\\full\\full.bin", kDiskFull},
      {"missing folder", "/sized", L"C:\\none\\d.bin", kPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without tmpfs there is no small disk, so the full-disk case is left out.
    if (std::string(c.name) == "full disk" && !full.mounted()) continue;
    const web_client::Response r =
        web_client::winhttp::Download(local.base() + c.route, c.file, kLimit, nullptr, std::nullopt);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, c.error);
    // For the full disk only the error is checked, not what the disk kept.
    if (std::string(c.name) == "full disk") continue;
    if (c.error == kPathNotFound) {
      EXPECT_FALSE(std::filesystem::exists(platform::machine::ToNativePath(c.file)));
      continue;
    }
    const std::string written = ReadFile(platform::machine::ToNativePath(c.file));
    // A failed download keeps at most the limit, and only a prefix of the body.
    EXPECT_LE(written.size(), kLimit);
    EXPECT_TRUE(written == blob.substr(0, written.size())) << "the file holds the body's first bytes";
    if (c.error == 0) {
      EXPECT_EQ(written.size(), kLimit);
    }
  }
  // Skipping at the end lets the other cases run and be checked before the test is marked skipped.
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs here: the full disk was not tried";
}

TEST_F(WinHttpClientTest, UnreachableHostGives404AndTheConnectError) {
  test_support::ScopedMachine machine;
  // ClosedPort gives a loopback port nothing listens on, so the connection is refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(net_test::ClosedPort()) + "/x.7z";
  const web_client::Response r =
      web_client::winhttp::Download(url, L"C:\\x.7z", 1 << 20, nullptr, std::nullopt);
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, static_cast<int>(wh::ERROR_WINHTTP_CANNOT_CONNECT));
  // No file is created when no connection is made.
  EXPECT_FALSE(std::filesystem::exists(platform::machine::ToNativePath(L"C:\\x.7z")));
}

TEST_F(WinHttpClientTest, StalledServerEndsAtTheReceiveTimeout) {
  // The upload route takes unsigned requests, so the stall is reached.
  net_test::SharedBackend().faults().Add(devbackend::kUploadRoute,
                                         FaultStep{FaultKind::kStall, 0, 20000, -1});
  // The stall on the upload route holds the answer back; the short timeouts set below end the wait
  // long before the stall would, so Request returns false with ERROR_WINHTTP_TIMEOUT.
  web_client::winhttp::WinHttpClient client(
      platform::text::Utf8ToWide(net_test::SharedBackend().http_base() + devbackend::kUploadRoute),
      nullptr);
  client.set_timeouts({0, 2000, 300, 300});
  client.set_request_body("{}");
  EXPECT_FALSE(client.Request(false, L"POST"));
  EXPECT_EQ(client.last_error(), wh::ERROR_WINHTTP_TIMEOUT);
  // Removes the stall at once; the next test's SetUp would also clear it.
  net_test::SharedBackend().faults().Clear();
}

TEST_F(WinHttpClientTest, AbortCheckEndsAStalledRequestWithoutFurtherTries) {
  test_support::ScopedMachine machine;
  // A server that takes each request and answers only when the test lets it.
  std::atomic<bool> release{false};
  std::atomic<int> requests{0};
  net_test::LocalServer local;
  // Counts each arrival and holds the handler thread until release is set, so the client waits
  // with its request in flight.
  auto hold = [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  };
  local.server().Get("/slow", hold);
  local.server().Post("/slow", hold);
  local.Start();
  struct Case {
    const char* name;
    std::function<web_client::Response(const web_client::AbortCheck&)> call;
  } cases[] = {
      {"post", [&](const web_client::AbortCheck& aborted) { return web_client::winhttp::Post(local.base() + "/slow", "{}", aborted); }},
      {"download",
       [&](const web_client::AbortCheck& aborted) {
         return web_client::winhttp::Download(local.base() + "/slow", L"C:\\slow.bin", 1 << 20, nullptr, std::nullopt, aborted);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    requests = 0;
    // Asked again and again while the server holds the request: the abort comes once it is
    // there, however long the connection took (a count of asks alone raced a slow start).
    int asked = 0;
    // The && short-circuits: before the request arrives the check returns false without counting,
    // and once it has arrived the sixth ask returns true.
    const web_client::Response r = c.call([&] { return requests.load() > 0 && ++asked > 5; });
    EXPECT_EQ(r.error_code, static_cast<int>(wh::ERROR_WINHTTP_OPERATION_CANCELLED));
    EXPECT_EQ(r.http_code, 404);
    // Exactly one arrival shows the client gave up instead of trying again.
    EXPECT_EQ(requests.load(), 1);  // no second try
  }
  // The aborted download left no file behind.
  EXPECT_FALSE(std::filesystem::exists(platform::machine::ToNativePath(L"C:\\slow.bin")));
  // Lets both held handlers return, so the server's destructor can stop the server and join its
  // thread.
  release = true;
}

TEST_F(WinHttpClientTest, DownloadThatCannotBeStoredFailsWithItsCause) {
  // D: is a disk of 16 KiB: the 300,000 bytes do not fit.
  test_support::TempDir root;
  const test_support::TmpfsMount d(root.path() / "d", 16);
  // C: and D: map to folders under root, with D: being the 16 KiB tmpfs.
  test_support::ScopedMachine machine("C=" + (root.path() / "c").string() + ";D=" + d.path().string());
  // A folder named file, so writing C:\file meets a folder where the file should go.
  std::filesystem::create_directories(root.path() / "c" / "file");
  // A plain file named plain, so C:\plain\a.7z has a file as its parent folder.
  std::ofstream(root.path() / "c" / "plain") << "x";
  net_test::LocalServer local;
  local.server().Get("/blob", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 'b'), "application/octet-stream");
  });
  local.Start();
  struct Case {
    const wchar_t* path;
    int error;
  } cases[] = {
      {L"D:\\a.7z", 112},            // ERROR_DISK_FULL
      {L"C:\\missing\\a.7z", 3},     // ERROR_PATH_NOT_FOUND
      {L"C:\\plain\\a.7z", 3},       // a file where the folder should be
      {L"C:\\file", 29},              // a folder in the file's place: ERROR_WRITE_FAULT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.path));
    // Without tmpfs the full-disk case is skipped.
    if (c.error == 112 && !d.mounted()) continue;
    const web_client::Response r = web_client::winhttp::Download(local.base() + "/blob", c.path, 1 << 20, nullptr, std::nullopt);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, c.error);
    // Every case had a 200 answer yet counts as a failed transfer.
    EXPECT_TRUE(web_client::IsTransferFailed(r));
  }
  if (!d.mounted()) GTEST_SKIP() << "no tmpfs here: the full disk was not tried";
}

TEST_F(WinHttpClientTest, FallsBackToTheUsersProxyWhenTheDirectSendFails) {
  // A forward proxy that answers for any absolute URL. The direct send fails (the host does not
  // resolve); its error must not outlive the answer that came through the proxy.
  test_support::ScopedMachine machine;
  std::filesystem::create_directories(platform::machine::ToNativePath(L"C:\\dl"));
  net_test::LocalServer proxy;
  // The handler runs on the proxy's threads, so targets is guarded by a mutex.
  std::vector<std::string> targets;
  std::mutex targets_mutex;
  const std::string answer = "{\"code\":0,\"via\":\"proxy\"}";
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(targets_mutex);
    targets.push_back(req.method + " " + req.target);
    res.set_content(answer, "application/json");
  };
  // The .* patterns catch any target, including the absolute URL a client sends to a proxy.
  proxy.server().Post(".*", handler);
  proxy.server().Get(".*", handler);
  proxy.Start();
  // main() unset the proxy variables, so this is the only proxy the client can find.
  test_support::ScopedEnv http_proxy("http_proxy", proxy.base().c_str());

  // Each call gives its response and what it delivered: the answer text or the file's bytes.
  using Outcome = std::pair<web_client::Response, std::string>;
  struct Case {
    const char* name;
    std::function<Outcome()> call;
    std::string target;
  };
  const Case cases[] = {
      {"Post",
       [] {
         // A .invalid host never resolves, so the direct send fails and only the proxy route can
         // answer.
         web_client::Response r = web_client::winhttp::Post("http://backend.invalid/v3/pral_recall", "{}");
         return Outcome{r, r.body};
       },
       "POST http://backend.invalid/v3/pral_recall"},
      {"Download",
       [] {
         // The limit of 1000 bytes still fits the proxy's short answer.
         web_client::Response r =
             web_client::winhttp::Download("http://cdn.invalid/c.7z", L"C:\\dl\\c.7z", 1000, nullptr, std::nullopt);
         return Outcome{r, ReadFile(platform::machine::ToNativePath(L"C:\\dl\\c.7z"))};
       },
       "GET http://cdn.invalid/c.7z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(targets_mutex);
      targets.clear();
    }
    const auto [response, delivered] = c.call();
    EXPECT_EQ(response.http_code, 200);
    // Zero: the failed direct send's error was not kept once the proxy answered.
    EXPECT_EQ(response.error_code, 0);
    EXPECT_EQ(delivered, answer);
    std::lock_guard lock(targets_mutex);
    // One entry holding the absolute URL shows that exactly one request went through the proxy.
    EXPECT_EQ(targets, std::vector<std::string>{c.target});
  }
}

// Answers a hostile server gives: each fails the request cleanly, within bounds of memory and
// time, or (a deep body) arrives as sent; none crashes or hangs.
TEST_F(WinHttpClientTest, HostileAnswersEndTheRequestWithinBounds) {
  // The body cap passed to Post, 1 MiB.
  constexpr std::size_t kCap = 1 << 20;
  // The endless body would run to 256 MiB but must stop at the cap with 223; the deep body has no
  // error and must arrive whole.
  const struct {
    const char* what;
    FaultKind kind;
    std::int64_t size;
    std::uint32_t error;
  } cases[] = {
      {"a charset 60,000 characters long", FaultKind::kLongHeader, 60000, wh::ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
      {"a thousand header lines", FaultKind::kManyHeaders, 1000, wh::ERROR_WINHTTP_HEADER_COUNT_EXCEEDED},
      {"a body that does not end (stops at 256 MiB)", FaultKind::kEndlessBody, 256 << 20, 223},
      {"a body nested 100,000 deep", FaultKind::kDeepBody, 100000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultStep step{c.kind};
    step.size = c.size;
    step.times = -1;  // every try of the request
    net_test::SharedBackend().faults().Add(devbackend::kRecallRoute, step);
    // The peak is a high-water mark, so the difference counts only growth above the earlier peak,
    // and it cannot underflow because the peak never falls.
    const std::uint64_t peak_before = net_test::PeakRssBytes();
    const auto started = std::chrono::steady_clock::now();
    const web_client::Response r = web_client::winhttp::Post(
        net_test::SharedBackend().http_base() + devbackend::kRecallRoute, "{\"reqHead\":{\"cmd\":\"c\"}}", nullptr, kCap);
    net_test::SharedBackend().faults().Clear();
    // Each case must end within 20 seconds rather than hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    if (test_support::kResidentSizeIsMeaningful) {
      EXPECT_LT(net_test::PeakRssBytes() - peak_before, 64u << 20);
    }
    EXPECT_EQ(r.error_code, static_cast<int>(c.error)) << web_client::DescribeError(r);
    // Only a clean answer leaves the error layer empty; every error here comes from the WinHTTP
    // layer.
    EXPECT_EQ(r.error_layer, c.error == 0 ? web_client::ErrorLayer::kNone : web_client::ErrorLayer::kWinHttp);
    EXPECT_LE(r.body.size(), kCap);
    if (c.error == 0) {
      EXPECT_EQ(r.http_code, 200);
      // More than 600000 bytes: the deep body arrives as sent, while still no larger than the cap.
      EXPECT_GT(r.body.size(), 3 * 2 * 100000u);
    } else {
      // Each error case is also seen as a failed backend response.
      EXPECT_TRUE(web_client::IsBackendResponseFailed(r));
    }
  }
}

}  // namespace
