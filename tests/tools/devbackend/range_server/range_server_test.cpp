/*
 * Tests RangeServer through libcurl: byte ranges and their headers, the request log, per-path
 * fault knobs, and a folder mount that keeps requests inside its root next to a fallback handler
 * for other paths. Fetch runs one request on a fresh curl handle and gathers status, raw headers,
 * body and curl's result code.
 */
#include "tools/devbackend/range_server/range_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/scoped_machine.h"

namespace devbackend {
namespace {

struct Reply {
  long status = 0;
  std::string headers;
  std::string body;
  CURLcode code = CURLE_OK;
};

// libcurl write and header callback: appends size*count bytes to the std::string given as user
// data and returns that count, since any other count makes curl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

Reply Fetch(const std::string& url, const std::string& range = "", bool head = false, const std::string& post = "") {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty proxy string turns off any proxy from the environment, and PATH_AS_IS sends ..
  // segments unchanged so the server sees them.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  if (head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!post.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
  reply.code = curl_easy_perform(curl);
  // status stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

// Requires the CRLF ending, so the whole header line must match: "Content-Length: 10" does not
// match "Content-Length: 100".
bool Has(const Reply& reply, const std::string& line) { return reply.headers.find(line + "\r\n") != std::string::npos; }

TEST(RangeServerTest, RangesAndHeaders) {
  RangeServer server;
  ASSERT_NE(server.Start(), 0);
  server.AddData("/abc", "abcdefghij", Faults{.content_md5 = ContentMd5::kHex});
  struct Case {
    std::string range;
    long status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"", 200, "abcdefghij", ""},
      {"2-4", 206, "cde", "Content-Range: bytes 2-4/10"},
      {"7-", 206, "hij", "Content-Range: bytes 7-9/10"},
      {"-2", 206, "ij", "Content-Range: bytes 8-9/10"},
      {"5-100", 206, "fghij", "Content-Range: bytes 5-9/10"},
      {"10-12", 416, "", "Content-Range: bytes */10"},
      {"0-1,4-5", 200, "abcdefghij", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Reply reply = Fetch(server.Url("/abc"), c.range);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (!c.content_range.empty()) {
      EXPECT_TRUE(Has(reply, c.content_range)) << reply.headers;
    }
  }
  Reply head = Fetch(server.Url("/abc"), "", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(Has(head, "Content-Length: 10"));
  EXPECT_TRUE(Has(head, "Accept-Ranges: bytes"));
  EXPECT_TRUE(Has(head, "Content-MD5: a925576942e94b2ef57a066101b48876"));
  EXPECT_EQ(Fetch(server.Url("/missing")).status, 404);

  auto log = server.Log();
  // Nine entries: seven range cases, then the HEAD, then the 404; log[1] is the 2-4 case, logged
  // with its Range header as sent.
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[1].range, "bytes=2-4");
  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(log[1].body_bytes, 3);
  EXPECT_EQ(log[7].method, "HEAD");
}

TEST(RangeServerTest, FaultKnobs) {
  RangeServer server;
  ASSERT_NE(server.Start(), 0);
  const std::string data = "0123456789abcdefghij";
  server.AddData("/ignore", data, Faults{.ignore_range = true});
  server.AddData("/wrong", data, Faults{.wrong_content_range = true});
  server.AddData("/drop", data, Faults{.drop_after_bytes = 5, .drop_times = 1});
  server.AddData("/nolen", data, Faults{.no_content_length = true, .content_md5 = ContentMd5::kBase64});
  server.AddData("/moved", data, Faults{.redirect_to = "/ignore"});
  server.AddData("/headfails", data, Faults{.head_status = 405});

  Reply ignored = Fetch(server.Url("/ignore"), "3-4");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, data);
  // wrong_content_range announces 4-5 for a 3-4 request, one byte off.
  EXPECT_TRUE(Has(Fetch(server.Url("/wrong"), "3-4"), "Content-Range: bytes 4-5/20"));
  Reply dropped = Fetch(server.Url("/drop"));
  // drop_after_bytes 5 ends the body after five bytes, which curl reports as a partial file.
  EXPECT_EQ(dropped.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(dropped.body, "01234");
  EXPECT_EQ(Fetch(server.Url("/drop")).body, data);  // only the first response drops
  Reply nolen = Fetch(server.Url("/nolen"));
  EXPECT_EQ(nolen.body, data);
  EXPECT_EQ(nolen.headers.find("Content-Length"), std::string::npos);
  // Same digest knob in its base64 form; no Content-Length is sent, so curl reads the body until
  // the connection ends.
  EXPECT_TRUE(Has(nolen, "Content-MD5: ZEvgbfxUBh/R5n9eu6vNWA==")) << nolen.headers;
  Reply moved = Fetch(server.Url("/moved"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_TRUE(Has(moved, "Location: /ignore"));
  EXPECT_EQ(Fetch(server.Url("/headfails"), "", true).status, 405);
  // head_status changes only HEAD; a GET on the same path still gets the data.
  EXPECT_EQ(Fetch(server.Url("/headfails")).body, data);
}

TEST(RangeServerTest, FolderStaysConfinedAndFallbackAnswers) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "pub" / "sub");
  std::ofstream(dir.path() / "pub" / "sub" / "a.7z") << "archive";
  std::ofstream(dir.path() / "secret") << "secret";
  RangeServer server;
  ASSERT_NE(server.Start(), 0);
  server.ServeFolder("/files/", dir.path() / "pub");
  server.SetFallbackHandler([](const HttpRequest& request, HttpResponse& response) {
    if (request.path != "/api/echo") return false;
    response.headers["Content-Type"] = "application/json";
    response.body = request.body;
    return true;
  });
  EXPECT_EQ(Fetch(server.Url("/files/sub/a.7z")).body, "archive");
  EXPECT_EQ(Fetch(server.Url("/files/sub/a.7z"), "1-3").body, "rch");
  // Each climb out of /files/, plain, percent-encoded or through sub/, answers 404 instead of
  // reaching the file outside the folder.
  EXPECT_EQ(Fetch(server.Url("/files/../secret")).status, 404);
  EXPECT_EQ(Fetch(server.Url("/files/%2e%2e/secret")).status, 404);
  EXPECT_EQ(Fetch(server.Url("/files/sub/../../secret")).status, 404);
  Reply echo = Fetch(server.Url("/api/echo"), "", false, "{\"a\":1}");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "{\"a\":1}");
  // The fallback declines other paths by returning false, which leaves the 404.
  EXPECT_EQ(Fetch(server.Url("/api/other"), "", false, "x").status, 404);
}

}  // namespace
}  // namespace devbackend
