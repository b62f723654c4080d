/*
 * Tests the WinHttp-style layer in platform::winhttp against loopback and the environment. It
 * covers URL splitting with its error codes, and the session, connection and request order of
 * handles with their state checks. It also covers a session's abort check ending a blocked
 * receive, and the proxy for a URL taken from the desktop configuration and the http_proxy
 * variable. Each refused call is checked through GetLastError.
 */
#include "platform/winhttp/winhttp.h"
#include "tests/support/scoped_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using namespace platform::winhttp;

TEST(WinHttpCrackUrlTest, SplitsHttpAndHttpsUrls) {
  struct Case {
    std::wstring url;
    bool ok;
    int scheme;
    std::wstring host;
    std::uint16_t port;
    std::wstring path;
    std::uint32_t error;
  };
  // A URL with no path gets "/" as its path. The last case has a 1400-character path and is
  // refused with ERROR_INSUFFICIENT_BUFFER rather than as an invalid URL.
  const Case cases[] = {
      {L"https://api.example.com/v3/x?a=1", true, INTERNET_SCHEME_HTTPS, L"api.example.com", 443, L"/v3/x?a=1", 0},
      {L"http://127.0.0.1:8080", true, INTERNET_SCHEME_HTTP, L"127.0.0.1", 8080, L"/", 0},
      {L"ftp://example.com/a", false, 0, L"", 0, L"", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {L"file:///etc/passwd", false, 0, L"", 0, L"", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {L"not a url", false, 0, L"", 0, L"", ERROR_WINHTTP_INVALID_URL},
      {L"", false, 0, L"", 0, L"", ERROR_INVALID_PARAMETER},
      {L"http://h/" + std::wstring(1400, L'a'), false, 0, L"", 0, L"", ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    // The trace shows at most the first 40 characters so the long case stays readable. The
    // narrowing copy of each wide character suits the ASCII URLs used here.
    SCOPED_TRACE(std::string(c.url.begin(), c.url.begin() + std::min<std::size_t>(c.url.size(), 40)));
    URL_COMPONENTS parts;
    // Cleared first so a code left by an earlier case can't make a failing case look right.
    SetLastError(0);
    EXPECT_EQ(WinHttpCrackUrl(c.url, &parts), c.ok);
    if (c.ok) {
      EXPECT_EQ(parts.nScheme, c.scheme);
      EXPECT_EQ(parts.host, c.host);
      EXPECT_EQ(parts.port, c.port);
      EXPECT_EQ(parts.url_path, c.path);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST(WinHttpHandleTest, WrongHandlesAndOrderAreRefused) {
  HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, L"", L"");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(WinHttpOpenRequest(session, L"GET", L"/", 0), nullptr);  // a session is no connection
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  // Port 1 is only a target: this request is never sent, so the handle rules are tested without a
  // server.
  HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", 1);
  ASSERT_NE(connection, nullptr);
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/", 0);
  ASSERT_NE(request, nullptr);
  std::size_t available = 0;
  EXPECT_FALSE(WinHttpQueryDataAvailable(request, &available));  // nothing sent yet
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpReceiveResponse(request));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpAddRequestHeaders(request, L"no colon here\r\n", 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(WinHttpCloseHandle(request));
  EXPECT_TRUE(WinHttpCloseHandle(connection));
  EXPECT_TRUE(WinHttpCloseHandle(session));
  // An access type the layer doesn't know makes the open fail.
  EXPECT_EQ(WinHttpOpen(L"x", 7, L"", L""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinHttpAbortTest, AbortCheckEndsAWaitingTransfer) {
  // A server that takes the connection and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname reads back
  // for the connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L"");
  ASSERT_NE(session, nullptr);
  bool armed = false;
  int asked = 0;
  // The && keeps asked at zero until armed, so the send isn't cancelled. After arming, the check
  // returns true only on its fourth call, which proves the receive asks it again and again while
  // it waits rather than once.
  ASSERT_TRUE(WinHttpSetAbortCheck(session, [&] { return armed && ++asked > 3; }));
  HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", ntohs(addr.sin_port));
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/", 0);
  ASSERT_TRUE(WinHttpSendRequest(request, 0));
  // The receive would wait its 30 s for an answer; the check ends it.
  armed = true;
  EXPECT_FALSE(WinHttpReceiveResponse(request));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_OPERATION_CANCELLED);
  EXPECT_GT(asked, 3);
  EXPECT_FALSE(WinHttpSetAbortCheck(request, nullptr));  // a session's setting only
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  ::close(listener);
}

TEST(WinHttpProxyTest, UserProxyComesFromTheDesktopSettings) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_EQ(config.lpszAutoConfigUrl, kDesktopProxyConfigUrl);
  HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, L"", L"");
  WINHTTP_AUTOPROXY_OPTIONS options;
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
  WINHTTP_PROXY_INFO info;

  {
    // With http_proxy taken away for this scope, the configuration URL alone decides, and it gives
    // no proxy.
    const test_support::ScopedEnv no_proxy("http_proxy", nullptr);
    ASSERT_TRUE(WinHttpGetProxyForUrl(session, L"http://backend.invalid/x", options, &info));
  }
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);

  {
    const test_support::ScopedEnv proxy("http_proxy", "http://127.0.0.1:3128");
    ASSERT_TRUE(WinHttpGetProxyForUrl(session, L"http://backend.invalid/x", options, &info));
  }
  // info keeps the answer after the scope restores the variable, and the named proxy is the
  // http_proxy value itself.
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_EQ(info.lpszProxy, L"http://127.0.0.1:3128");

  // With no flags set there is no proxy source to ask, and the lookup is refused.
  options.dwFlags = 0;
  EXPECT_FALSE(WinHttpGetProxyForUrl(session, L"http://backend.invalid/x", options, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  WinHttpCloseHandle(session);
}

}  // namespace
