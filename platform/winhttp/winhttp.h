// A WinHttp-shaped synchronous HTTP client: the installer's second HTTP stack.
//
// It runs on its own libcurl handles, separate from the primary client, with its own time-outs
// and the user's proxy settings. Handles form the WinHttp tree: session (WinHttpOpen) ->
// connection (WinHttpConnect) -> request (WinHttpOpenRequest); the body is pulled with
// WinHttpQueryDataAvailable/WinHttpReadData and held in a bounded buffer (the transfer pauses
// while the reader is behind), so large bodies never sit in memory whole.
//
// The session's default proxy access type means the machine's WinHTTP proxy, which Linux does
// not have: such a session connects directly. The user's proxy settings (Internet Explorer's on
// Windows) are the desktop's, resolved by libproxy (environment, PAC/WPAD, GNOME/KDE settings):
// WinHttpGetIEProxyConfigForCurrentUser reports them as the automatic-configuration URL
// kDesktopProxyConfigUrl, which WinHttpGetProxyForUrl resolves per URL.
//
// Response headers are bounded as every transfer's are (platform::net::HeaderBound): a line past
// the bound fails the receive with ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, too many lines with
// ERROR_WINHTTP_HEADER_COUNT_EXCEEDED.
//
// TLS certificates are always verified (system CA bundle plus PLAYNOOK_CA_FILE); only http and
// https are allowed, redirects included. Errors are WinHttp error numbers, kept per thread
// (GetLastError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::winhttp {

struct InternetHandle;
using HINTERNET = InternetHandle*;

// Access types.
inline constexpr std::uint32_t WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr std::uint32_t WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr std::uint32_t WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

// Request flags, header modifiers, query levels.
inline constexpr std::uint32_t WINHTTP_FLAG_SECURE = 0x00800000;
inline constexpr std::uint32_t WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr std::uint32_t WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON = 0x01000000;
inline constexpr std::uint32_t WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr std::uint32_t WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;

// Auto-proxy flags.
inline constexpr std::uint32_t WINHTTP_AUTOPROXY_AUTO_DETECT = 0x1;
inline constexpr std::uint32_t WINHTTP_AUTOPROXY_CONFIG_URL = 0x2;
inline constexpr std::uint32_t WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x1;
inline constexpr std::uint32_t WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x2;

// Error numbers.
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr std::uint32_t ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr std::uint32_t ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr std::uint32_t ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr std::uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr std::uint32_t ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr std::uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr std::uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr std::uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr std::uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr std::uint32_t ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr std::uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr std::uint32_t ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr std::uint32_t ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;
inline constexpr std::uint32_t ERROR_WINHTTP_HEADER_COUNT_EXCEEDED = 12181;
inline constexpr std::uint32_t ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12183;

// The automatic-configuration URL that stands for the desktop's proxy settings (libproxy).
inline constexpr const wchar_t* kDesktopProxyConfigUrl = L"libproxy:desktop";

std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);

struct URL_COMPONENTS {
  std::wstring scheme;     // "http" or "https"
  int nScheme = 0;         // INTERNET_SCHEME_HTTP 1, INTERNET_SCHEME_HTTPS 2
  std::wstring host;
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  std::wstring url_path;   // path with query, "/" when empty
};
inline constexpr int INTERNET_SCHEME_HTTP = 1;
inline constexpr int INTERNET_SCHEME_HTTPS = 2;

struct WINHTTP_PROXY_INFO {
  std::uint32_t dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring lpszProxy;        // "host:port", "scheme=host:port;..." or a proxy URL
  std::wstring lpszProxyBypass;  // ";"-separated host names
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  bool fAutoDetect = false;
  std::wstring lpszAutoConfigUrl;
  std::wstring lpszProxy;
  std::wstring lpszProxyBypass;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
  std::uint32_t dwFlags = 0;
  std::uint32_t dwAutoDetectFlags = 0;
  std::wstring lpszAutoConfigUrl;
  bool fAutoLogonIfChallenged = false;
};

HINTERNET WinHttpOpen(const std::wstring& agent, std::uint32_t access_type,
                      const std::wstring& proxy_name, const std::wstring& proxy_bypass);
// Milliseconds; 0 means no limit. Resolve time counts toward the connect time-out; the send and
// receive time-outs bound the time without progress while sending and receiving.
bool WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms,
                        int receive_ms);
// Fails with ERROR_INSUFFICIENT_BUFFER when the host or the path is longer than its limit.
bool WinHttpCrackUrl(const std::wstring& url, URL_COMPONENTS* components,
                     std::size_t max_host = 260, std::size_t max_path = 1300);
HINTERNET WinHttpConnect(HINTERNET session, const std::wstring& host, std::uint16_t port);
HINTERNET WinHttpOpenRequest(HINTERNET connection, const std::wstring& verb,
                             const std::wstring& object_name, std::uint32_t flags);
// Header lines separated by CR LF.
bool WinHttpAddRequestHeaders(HINTERNET request, const std::wstring& headers,
                              std::uint32_t modifiers);
bool WinHttpSetProxy(HINTERNET request, const WINHTTP_PROXY_INFO& proxy);  // WINHTTP_OPTION_PROXY
// Connects and sends the request line and headers; the body (total_length bytes) follows with
// WinHttpWriteData.
bool WinHttpSendRequest(HINTERNET request, std::uint64_t total_length);
bool WinHttpWriteData(HINTERNET request, const void* data, std::size_t length,
                      std::size_t* written);
bool WinHttpReceiveResponse(HINTERNET request);
bool WinHttpQueryHeaders(HINTERNET request, std::uint32_t info_level, std::wstring* out);
bool WinHttpQueryDataAvailable(HINTERNET request, std::size_t* available);
bool WinHttpReadData(HINTERNET request, void* buffer, std::size_t length, std::size_t* read);
bool WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
bool WinHttpGetProxyForUrl(HINTERNET session, const std::wstring& url,
                           const WINHTTP_AUTOPROXY_OPTIONS& options, WINHTTP_PROXY_INFO* info);
bool WinHttpCloseHandle(HINTERNET handle);

// A check that every transfer of the session's requests asks while it waits (at least every
// 50 ms); once it returns true, the pending call fails with ERROR_WINHTTP_OPERATION_CANCELLED,
// as a request handle closed from another thread makes it fail on Windows. nullptr removes it.
bool WinHttpSetAbortCheck(HINTERNET session, std::function<bool()> aborted);

}  // namespace platform::winhttp
