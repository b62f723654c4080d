/*
 * Implements the WinHttp-style client on libcurl's multi interface, with one multi handle and one
 * easy handle per request, all driven on the caller's thread. Each blocking call (send, write,
 * receive, query, read) gives Drive a condition, and Drive pumps the transfer in steps of at most
 * 50 ms until the condition holds, the transfer ends, the session's abort check fires or the idle
 * limit passes. libcurl's callbacks fill the Request fields that those conditions read: final
 * response headers, the bounded body buffer, and the request body taken from WinHttpWriteData,
 * pausing whichever side is ahead. A request moves through kOpen, kSent and kReceived, and each
 * call checks for the state it needs.
 */
#include "platform/winhttp/winhttp.h"

#include <curl/curl.h>
#include <proxy.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dynlib/dynamic_library.h"
#include "platform/net/curl_handles.h"
#include "platform/net/transport.h"
#include "platform/text/text.h"

namespace platform::winhttp {

enum class HandleKind { kSession, kConnection, kRequest };

// Common base of the three handle kinds. As() checks kind before any downcast, and the virtual
// destructor lets WinHttpCloseHandle delete any handle through the base pointer so Request's
// destructor runs.
struct InternetHandle {
  explicit InternetHandle(HandleKind k) : kind(k) {}
  virtual ~InternetHandle() = default;
  HandleKind kind;
};

namespace {

// One error slot per thread, so concurrent requests on different threads never overwrite each
// other's error; it starts at 0.
thread_local std::uint32_t t_last_error = 0;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyBufferLimit = 256 * 1024;  // the transfer pauses above this

// Settings shared by every connection and request opened from it; requests read them at send time,
// so changes apply to the next WinHttpSendRequest. Time-outs are in milliseconds, with 0 meaning
// no limit.
struct Session : InternetHandle {
  Session() : InternetHandle(HandleKind::kSession) {}
  std::string agent;
  std::uint32_t access_type = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  std::wstring proxy;
  std::wstring bypass;
  int connect_ms = 60000;
  int resolve_ms = 0;
  int send_ms = 30000;
  int receive_ms = 30000;
  std::function<bool()> aborted;
};

// Holds only the target host and port plus a raw pointer back to its session; nothing connects
// until a request is sent.
struct Connection : InternetHandle {
  Connection() : InternetHandle(HandleKind::kConnection) {}
  Session* session = nullptr;
  std::wstring host;
  std::uint16_t port = 0;
};

// kOpen until WinHttpSendRequest sees the request start, kSent until the final headers arrive,
// then kReceived; each send starts again from kOpen.
enum class RequestState { kOpen, kSent, kReceived };

// One request and the transfer state its libcurl callbacks share with the API calls. The callbacks
// receive this object as their user pointer, so it must outlive the easy handle.
struct Request : InternetHandle {
  Request() : InternetHandle(HandleKind::kRequest) {}
  ~Request() override { Reset(); }

  Connection* connection = nullptr;
  std::string verb;
  std::string path;
  bool secure = false;
  std::vector<std::string> extra_headers;
  bool has_proxy = false;
  WINHTTP_PROXY_INFO proxy;

  RequestState state = RequestState::kOpen;
  platform::net::CurlMulti multi;
  platform::net::CurlEasy easy;
  platform::net::CurlHeaderList header_list;
  std::string proxy_url;
  std::string noproxy;

  // Request body, written by WinHttpWriteData and read by libcurl.
  std::uint64_t total_length = 0;
  // Keeps every body byte written so far and is never trimmed during a send, which lets
  // SeekCallback rewind to any earlier offset.
  std::string send_buffer;
  std::size_t send_pos = 0;
  bool read_paused = false;

  // Response.
  bool prereq_called = false;
  bool headers_done = false;
  bool in_header_block = false;
  platform::net::HeaderBound header_bound;
  std::uint32_t header_error = 0;  // the bound a response's headers passed
  std::string header_block;  // the current response's status line and headers
  std::string final_headers;
  std::string body_buffer;
  // Read position in body_buffer; bytes before it have been handed to the caller, and Buffered()
  // is what remains.
  std::size_t body_pos = 0;
  bool write_paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Updated by every callback that makes progress; Drive compares it with the idle limit.
  Clock::time_point last_activity;

  // The easy handle leaves the multi handle before either is freed, and the header list is cleared
  // only after the easy handle that points at it is gone.
  void Reset() {
    if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();
    multi.reset();
    header_list.Clear();
  }
  std::size_t Buffered() const { return body_buffer.size() - body_pos; }
};

// Returns the handle as T only when its kind matches; a null handle also fails with
// ERROR_WINHTTP_INCORRECT_HANDLE_TYPE.
template <typename T>
T* As(HINTERNET handle, HandleKind kind) {
  if (handle == nullptr || handle->kind != kind) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return static_cast<T*>(handle);
}

// Maps libcurl results to WinHttp error numbers; CURLE_OK gives 0 and every unlisted code becomes
// ERROR_WINHTTP_CONNECTION_ERROR.
std::uint32_t MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    default:
      return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

// "http=a:1;https=b:2" or "a:1" -> a proxy URL for libcurl, for the given scheme.
// The non-empty entries of a WinHttp list separated by ';' or blanks.
std::vector<std::string> SplitProxyList(const std::wstring& wide) {
  // Each ';' or ' ' ends an entry and empty entries are dropped, so "a:1; b:2" gives "a:1" and
  // "b:2", and an empty list gives none.
  std::string list = text::WideToUtf8(wide);
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of("; ", start);
    if (end == std::string::npos) end = list.size();
    if (end > start) entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::string ProxyUrlFor(const std::wstring& proxy_list, const std::string& scheme) {
  std::string chosen;
  for (const std::string& entry : SplitProxyList(proxy_list)) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (chosen.empty()) chosen = entry;
    } else if (entry.compare(0, eq, scheme) == 0) {
      chosen = entry.substr(eq + 1);
      break;
    }
  }
  if (!chosen.empty() && chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  return chosen;
}

std::string NoProxyList(const std::wstring& bypass) {
  std::string out;
  for (std::string entry : SplitProxyList(bypass)) {
    if (entry == "<local>") entry = "localhost,127.0.0.1,::1";
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

// Runs once per header line of every response, interim and redirect ones included. Returning 0
// makes libcurl fail the transfer; header_error records why, and Drive reports it in place of
// libcurl's error.
std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  const std::size_t n = size * count;
  r->last_activity = Clock::now();
  switch (r->header_bound.Take(n)) {
    case platform::net::HeaderBound::Verdict::kTaken:
      break;
    case platform::net::HeaderBound::Verdict::kLineTooLong:
      r->header_error = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
      return 0;
    case platform::net::HeaderBound::Verdict::kTooManyLines:
      r->header_error = ERROR_WINHTTP_HEADER_COUNT_EXCEEDED;
      return 0;
  }
  std::string line(data, n);
  // A status line opens a new block, so each interim or redirect response replaces the one before.
  if (line.rfind("HTTP/", 0) == 0) {
    r->header_block.clear();
    r->in_header_block = true;
  }
  if (!r->in_header_block) return n;
  r->header_block += line;
  if (line == "\r\n" || line == "\n") {
    r->in_header_block = false;
    long code = 0;
    curl_easy_getinfo(r->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // interim answers (and a proxy's CONNECT answer, code 0)
    bool followed = false;
    // A 3xx with a Location header is followed by libcurl (CURLOPT_FOLLOWLOCATION), so its headers
    // are not final; a 3xx without one ends the request and is reported as is.
    if (code >= 300 && code < 400) {
      std::string lower = r->header_block;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      followed = lower.find("\nlocation:") != std::string::npos;
    }
    if (!followed) {
      r->final_headers = r->header_block;
      r->headers_done = true;
    }
  }
  return n;
}

// Returning CURL_WRITEFUNC_PAUSE leaves the chunk unconsumed, and libcurl passes it again after
// WinHttpQueryDataAvailable resumes the transfer. The check comes before the append, so the buffer
// can exceed the limit by at most one chunk.
std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  const std::size_t n = size * count;
  if (r->Buffered() >= kBodyBufferLimit) {
    r->write_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Once the reader has taken everything, the buffer restarts at 0 so it does not keep growing
  // with consumed bytes.
  if (r->body_pos > 0 && r->body_pos == r->body_buffer.size()) {
    r->body_buffer.clear();
    r->body_pos = 0;
  }
  r->body_buffer.append(data, n);
  r->last_activity = Clock::now();
  return n;
}

// Feeds the body that WinHttpWriteData has appended. With nothing left, it returns 0 (end of body)
// once total_length bytes exist, and otherwise pauses until more is written. For example, with
// total 10 and 6 bytes sent, it pauses.
std::size_t ReadCallback(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  const std::size_t room = size * count;
  const std::size_t left = r->send_buffer.size() - r->send_pos;
  if (left == 0) {
    if (r->send_buffer.size() >= r->total_length) return 0;
    r->read_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  const std::size_t n = std::min(room, left);
  std::memcpy(buffer, r->send_buffer.data() + r->send_pos, n);
  r->send_pos += n;
  r->last_activity = Clock::now();
  return n;
}

// Lets libcurl rewind the body, for example to resend it, but only from the start (SEEK_SET) and
// only within bytes already written.
int SeekCallback(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<Request*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r->send_buffer.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  r->send_pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs when a connection is ready and before the request is sent; it only records that fact for
// WinHttpSendRequest.
int PrereqCallback(void* user, char*, char*, int, int) {
  static_cast<Request*>(user)->prereq_called = true;
  return CURL_PREREQFUNC_OK;
}

// Runs the transfer until `ready` holds or it ends. A stall longer than idle_ms (0 = no limit)
// aborts the transfer with ERROR_WINHTTP_TIMEOUT. Returns false with the error set when the
// transfer failed before `ready` held.
bool Drive(Request* r, int idle_ms, const std::function<bool()>& ready) {
  // The idle clock starts fresh on each call, so time spent between API calls is never counted as
  // a stall.
  r->last_activity = Clock::now();
  const std::function<bool()>& aborted = r->connection->session->aborted;
  while (true) {
    // The condition is checked before the transfer is pumped, so an already-satisfied call such as
    // a read from buffered data returns without network work.
    if (ready()) return true;
    if (r->done) break;
    // A cancelled transfer is marked done and taken out of the multi handle, so later calls on
    // this request fail at once with ERROR_WINHTTP_OPERATION_CANCELLED.
    if (aborted && aborted()) {
      r->done = true;
      r->result = CURLE_ABORTED_BY_CALLBACK;
      curl_multi_remove_handle(r->multi.get(), r->easy.get());
      break;
    }
    int running = 0;
    curl_multi_perform(r->multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(r->multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        r->done = true;
        r->result = msg->data.result;
      }
    }
    if (ready()) return true;
    if (r->done) break;
    // Idle time is measured from the last callback progress. With idle_ms 30000, a body that
    // trickles a byte every second never times out, but 30 s with no data does.
    if (idle_ms > 0 &&
        Clock::now() - r->last_activity > std::chrono::milliseconds(idle_ms)) {
      r->done = true;
      r->result = CURLE_OPERATION_TIMEDOUT;
      curl_multi_remove_handle(r->multi.get(), r->easy.get());
      break;
    }
    // Waits up to 50 ms for socket activity; this bounds how often the abort check and the idle
    // clock are looked at.
    curl_multi_poll(r->multi.get(), nullptr, 0, 50, nullptr);
  }
  // A transfer can end right after making the condition true, so it is checked once more before
  // any failure is reported.
  if (ready()) return true;
  if (r->header_error != 0) {
    SetLastError(r->header_error);
  } else {
    // A transfer that ended cleanly without meeting the condition, such as a connection closed
    // before the final headers, is reported as a connection error.
    SetLastError(r->result == CURLE_OK ? ERROR_WINHTTP_CONNECTION_ERROR : MapCurlError(r->result));
  }
  return false;
}

std::mutex& ProxyFactoryMutex() {
  // Allocated and never freed, so it stays usable from threads still running during static
  // destruction.
  static auto* mutex = new std::mutex;
  return *mutex;
}

// libproxy is loaded when a proxy is first looked up, not with the program: only the fallback
// client's auto-detection asks for one.
struct Proxy {
  decltype(&::px_proxy_factory_new) factory_new = nullptr;
  decltype(&::px_proxy_factory_get_proxies) get_proxies = nullptr;
  decltype(&::px_proxy_factory_free_proxies) free_proxies = nullptr;
};

// The functions, loaded at the first call; nullptr when libproxy or one of them is missing.
const Proxy* LibProxy() {
  // Loaded once, thread-safely, on the first call; a failed load is also kept and never retried.
  static const std::optional<Proxy> proxy = dynlib::DynamicLibrary::LoadFunctions<Proxy>(
      "libproxy.so.1", {{&Proxy::factory_new, "px_proxy_factory_new"},
                        {&Proxy::get_proxies, "px_proxy_factory_get_proxies"},
                        {&Proxy::free_proxies, "px_proxy_factory_free_proxies"}});
  return proxy ? &*proxy : nullptr;
}

}  // namespace

std::uint32_t GetLastError() { return t_last_error; }
void SetLastError(std::uint32_t error) { t_last_error = error; }

HINTERNET WinHttpOpen(const std::wstring& agent, std::uint32_t access_type,
                      const std::wstring& proxy_name, const std::wstring& proxy_bypass) {
  // Any other access type is rejected before a session is created.
  if (access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
      access_type != WINHTTP_ACCESS_TYPE_NO_PROXY && access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new Session;
  s->agent = text::WideToUtf8(agent);
  s->access_type = access_type;
  s->proxy = proxy_name;
  s->bypass = proxy_bypass;
  return s;
}

bool WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms,
                        int receive_ms) {
  // -1 is accepted and, like 0, means no limit; values are checked before the handle, so bad
  // values on any handle report ERROR_INVALID_PARAMETER.
  if (resolve_ms < -1 || connect_ms < -1 || send_ms < -1 || receive_ms < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto* s = As<Session>(handle, HandleKind::kSession);
  if (!s) return false;
  auto norm = [](int v) { return v < 0 ? 0 : v; };
  s->resolve_ms = norm(resolve_ms);
  s->connect_ms = norm(connect_ms);
  s->send_ms = norm(send_ms);
  s->receive_ms = norm(receive_ms);
  return true;
}

bool WinHttpCrackUrl(const std::wstring& url, URL_COMPONENTS* components, std::size_t max_host,
                     std::size_t max_path) {
  if (components == nullptr || url.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // libcurl's URL parser does the splitting; the handle is freed on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  const std::string narrow = text::WideToUtf8(url);
  if (curl_url_set(u.get(), CURLUPART_URL, narrow.c_str(), 0) != CURLUE_OK) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return false;
  }
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out = value;
    curl_free(value);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  URL_COMPONENTS out;
  if (scheme == "http") {
    out.nScheme = INTERNET_SCHEME_HTTP;
  } else if (scheme == "https") {
    out.nScheme = INTERNET_SCHEME_HTTPS;
  } else {
    SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    return false;
  }
  out.scheme = text::Utf8ToWide(scheme);
  out.host = text::Utf8ToWide(part(CURLUPART_HOST));
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = static_cast<std::uint16_t>(port.empty() ? 0 : std::stoi(port));
  std::string path = part(CURLUPART_PATH);
  if (path.empty()) path = "/";
  const std::string query = part(CURLUPART_QUERY);
  if (!query.empty()) path += "?" + query;
  out.url_path = text::Utf8ToWide(path);
  // The limits are exclusive: with max_host 260, a 260-character host already fails. Components
  // are written only after every check passes, so on failure they keep their old contents.
  if (out.host.size() >= max_host || out.url_path.size() >= max_path) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  *components = std::move(out);
  return true;
}

HINTERNET WinHttpConnect(HINTERNET session, const std::wstring& host, std::uint16_t port) {
  auto* s = As<Session>(session, HandleKind::kSession);
  if (!s) return nullptr;
  // The port is not checked; 0 is kept and used as it stands in the request URL.
  if (host.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* c = new Connection;
  c->session = s;
  c->host = host;
  c->port = port;
  return c;
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, const std::wstring& verb,
                             const std::wstring& object_name, std::uint32_t flags) {
  auto* c = As<Connection>(connection, HandleKind::kConnection);
  if (!c) return nullptr;
  auto* r = new Request;
  r->connection = c;
  // An empty verb becomes GET and an empty object name "/"; a relative name such as "index.html"
  // becomes "/index.html". Only WINHTTP_FLAG_SECURE is read from flags.
  r->verb = verb.empty() ? "GET" : text::WideToUtf8(verb);
  r->path = object_name.empty() ? "/" : text::WideToUtf8(object_name);
  if (r->path.front() != '/') r->path.insert(r->path.begin(), '/');
  r->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  return r;
}

// Modifiers are ignored; every line is appended, and calls accumulate. A line without ':' fails
// the call, but lines before it in the same call stay added.
bool WinHttpAddRequestHeaders(HINTERNET request, const std::wstring& headers, std::uint32_t) {
  auto* r = As<Request>(request, HandleKind::kRequest);
  if (!r) return false;
  if (r->state != RequestState::kOpen) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return false;
  }
  const std::string text = text::WideToUtf8(headers);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;
    if (line.find(':') == std::string::npos) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    r->extra_headers.push_back(line);
  }
  return true;
}

// Stored for the next WinHttpSendRequest and taking precedence over the session's proxy; it can be
// set in any state.
bool WinHttpSetProxy(HINTERNET request, const WINHTTP_PROXY_INFO& proxy) {
  auto* r = As<Request>(request, HandleKind::kRequest);
  if (!r) return false;
  if (proxy.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy.lpszProxy.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  r->has_proxy = true;
  r->proxy = proxy;
  return true;
}

// Precondition: the request's connection and session handles are still open, as it reads their
// settings through raw pointers.
bool WinHttpSendRequest(HINTERNET request, std::uint64_t total_length) {
  auto* r = As<Request>(request, HandleKind::kRequest);
  if (!r) return false;
  const Session* s = r->connection->session;
  // A request may be sent again (after a proxy change): start from a fresh transfer.
  r->Reset();
  // Every field the callbacks and Drive read is reset, so a failed or finished earlier transfer
  // leaves nothing behind.
  r->state = RequestState::kOpen;
  r->send_buffer.clear();
  r->send_pos = 0;
  r->read_paused = r->write_paused = false;
  r->prereq_called = r->headers_done = r->in_header_block = r->done = false;
  r->header_block.clear();
  r->header_bound.Reset();
  r->header_error = 0;
  r->final_headers.clear();
  r->body_buffer.clear();
  r->body_pos = 0;
  r->result = CURLE_OK;
  r->total_length = total_length;

  r->multi = platform::net::NewCurlMulti();
  r->easy = platform::net::NewCurlEasy();
  if (!r->multi || !r->easy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  CURL* e = r->easy.get();
  const std::string scheme = r->secure ? "https" : "http";
  std::string host = text::WideToUtf8(r->connection->host);
  // A bare IPv6 address is bracketed for the URL: "::1" becomes "[::1]". The port is always
  // written out, so the connection's port wins over the scheme default.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string url =
      scheme + "://" + host + ":" + std::to_string(r->connection->port) + r->path;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Sending and receiving are bounded by Drive's idle limits, not by libcurl.
  platform::net::Timeouts timeouts;
  // Resolve time is added when both limits are set: resolve 5000 and connect 60000 give 65000 ms.
  // If either is 0, connect_ms alone is used, so connect 0 means no limit.
  timeouts.connect_ms = (s->connect_ms > 0 && s->resolve_ms > 0) ? s->connect_ms + s->resolve_ms
                                                                 : s->connect_ms;
  platform::net::ApplyTransportPolicy(e, timeouts);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  if (!s->agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s->agent.c_str());

  // Proxy: the request's own, else the session's; the default access type connects directly.
  std::uint32_t access = s->access_type;
  std::wstring proxy_list = s->proxy, bypass = s->bypass;
  if (r->has_proxy) {
    access = r->proxy.dwAccessType;
    proxy_list = r->proxy.lpszProxy;
    bypass = r->proxy.lpszProxyBypass;
  }
  r->proxy_url = access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? ProxyUrlFor(proxy_list, scheme) : "";
  // An empty string makes libcurl use no proxy at all, including any proxy environment variables,
  // which is how the no-proxy and default access types connect directly.
  curl_easy_setopt(e, CURLOPT_PROXY, r->proxy_url.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  r->noproxy = NoProxyList(bypass);
  if (!r->noproxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, r->noproxy.c_str());

  for (const auto& line : r->extra_headers) r->header_list.Append(line);
  // An empty "Expect:" removes libcurl's Expect: 100-continue on POST, so the body follows the
  // headers without waiting for the server.
  r->header_list.Append("Expect:");
  if (r->verb == "POST") {
    bool has_type = false;
    for (const auto& line : r->extra_headers) {
      if (line.size() >= 13 && strncasecmp(line.c_str(), "Content-Type:", 13) == 0) has_type = true;
    }
    // Removes the form Content-Type libcurl would add to a POST when the caller set none; the
    // caller's header is matched by case-insensitive name.
    if (!has_type) r->header_list.Append("Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->header_list.get());

  // Only POST streams a body through ReadCallback; other verbs are sent without one.
  if (r->verb == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total_length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(e, CURLOPT_READDATA, r);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, SeekCallback);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, r);
  } else if (r->verb == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, PrereqCallback);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, r);
  curl_multi_add_handle(r->multi.get(), e);

  // Connected and the request on its way (or answered already, for a short exchange).
  if (!Drive(r, 0, [r] { return r->prereq_called; })) return false;
  r->state = RequestState::kSent;
  return true;
}

bool WinHttpWriteData(HINTERNET request, const void* data, std::size_t length,
                      std::size_t* written) {
  auto* r = As<Request>(request, HandleKind::kRequest);
  if (!r) return false;
  // Precondition: WinHttpSendRequest has succeeded and WinHttpReceiveResponse has not yet been
  // called.
  if (r->state != RequestState::kSent || (length > 0 && data == nullptr)) {
    SetLastError(r->state != RequestState::kSent ? ERROR_WINHTTP_INCORRECT_HANDLE_STATE
                                                 : ERROR_INVALID_PARAMETER);
    return false;
  }
  // Writes may not go past the announced length: with total 10, writes of 6 and 4 succeed and a
  // further 1-byte write fails, leaving the buffer unchanged.
  if (r->send_buffer.size() + length > r->total_length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  r->send_buffer.append(static_cast<const char*>(data), length);
  if (r->read_paused) {
    r->read_paused = false;
    curl_easy_pause(r->easy.get(), CURLPAUSE_CONT);
  }
  const int idle = r->connection->session->send_ms;
  // Returns once libcurl has taken everything written or paused asking for more; bytes libcurl has
  // not yet sent stay in send_buffer.
  if (!Drive(r, idle, [r] { return r->send_pos == r->send_buffer.size() || r->read_paused; })) {
    return false;
  }
  if (written) *written = length;
  return true;
}

bool WinHttpReceiveResponse(HINTERNET request) {
  auto* r = As<Request>(request, HandleKind::kRequest);
  if (!r) return false;
  if (r->state != RequestState::kSent) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return false;
  }
  // A partly written body would leave libcurl paused in ReadCallback and the headers would never
  // arrive.
  if (r->send_buffer.size() < r->total_length) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);  // the body was not written in full
    return false;
  }
  const int idle = r->connection->session->receive_ms;
  // Interim answers and followed redirects do not set headers_done, so this waits for the final
  // response.
  if (!Drive(r, idle, [r] { return r->headers_done; })) return false;
  r->state = RequestState::kReceived;
  return true;
}

bool WinHttpQueryHeaders(HINTERNET request, std::uint32_t info_level, std::wstring* out) {
  auto* r = As<Request>(request, HandleKind::kRequest);
  if (!r) return false;
  if (r->state != RequestState::kReceived || out == nullptr) {
    SetLastError(out == nullptr ? ERROR_INVALID_PARAMETER : ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return false;
  }
  if (info_level == WINHTTP_QUERY_RAW_HEADERS_CRLF) {
    *out = text::Utf8ToWide(r->final_headers);
    return true;
  }
  if (info_level == WINHTTP_QUERY_STATUS_CODE) {
    long code = 0;
    curl_easy_getinfo(r->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code <= 0) {
      SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
      return false;
    }
    *out = std::to_wstring(code);
    return true;
  }
  SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
  return false;
}

bool WinHttpQueryDataAvailable(HINTERNET request, std::size_t* available) {
  auto* r = As<Request>(request, HandleKind::kRequest);
  if (!r) return false;
  if (r->state != RequestState::kReceived || available == nullptr) {
    SetLastError(available == nullptr ? ERROR_INVALID_PARAMETER
                                      : ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return false;
  }
  // Resumes a paused transfer only when the buffer is empty, then waits for data. Drive's result
  // is not used directly: done and result, read below, tell the end of the body apart from a
  // failure.
  if (r->Buffered() == 0 && !r->done) {
    if (r->write_paused) {
      r->write_paused = false;
      curl_easy_pause(r->easy.get(), CURLPAUSE_CONT);
    }
    const int idle = r->connection->session->receive_ms;
    Drive(r, idle, [r] { return r->Buffered() > 0; });
  }
  // Buffered bytes are handed out before an error is reported; a clean end gives available 0 and
  // success, which signals the end of the body.
  if (r->Buffered() == 0 && r->done && r->result != CURLE_OK) {
    SetLastError(MapCurlError(r->result));
    return false;
  }
  *available = r->Buffered();
  return true;
}

bool WinHttpReadData(HINTERNET request, void* buffer, std::size_t length, std::size_t* read) {
  auto* r = As<Request>(request, HandleKind::kRequest);
  if (!r) return false;
  if (r->state != RequestState::kReceived || (length > 0 && buffer == nullptr)) {
    SetLastError(r->state != RequestState::kReceived ? ERROR_WINHTTP_INCORRECT_HANDLE_STATE
                                                     : ERROR_INVALID_PARAMETER);
    return false;
  }
  // Refills through WinHttpQueryDataAvailable, so a read of an empty buffer blocks like a query
  // and returns 0 bytes at the end of the body.
  if (r->Buffered() == 0) {
    std::size_t available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return false;
  }
  const std::size_t n = std::min(length, r->Buffered());
  if (n > 0) std::memcpy(buffer, r->body_buffer.data() + r->body_pos, n);
  r->body_pos += n;
  if (r->body_pos == r->body_buffer.size()) {
    r->body_buffer.clear();
    r->body_pos = 0;
  }
  if (read) *read = n;
  return true;
}

// Only the automatic-configuration URL is reported, with no static proxy and no auto-detect, so
// callers take the WinHttpGetProxyForUrl path.
bool WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (config == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};
  config->lpszAutoConfigUrl = kDesktopProxyConfigUrl;
  return true;
}

bool WinHttpGetProxyForUrl(HINTERNET session, const std::wstring& url,
                           const WINHTTP_AUTOPROXY_OPTIONS& options, WINHTTP_PROXY_INFO* info) {
  if (!As<Session>(session, HandleKind::kSession)) return false;
  // At least one of the two flags must be set, but options' config URL and detect types are not
  // read; libproxy decides from the desktop settings.
  if (info == nullptr || url.empty() ||
      (options.dwFlags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<std::string> proxies;
  {
    std::lock_guard lock(ProxyFactoryMutex());
    const Proxy* px = LibProxy();
    // The factory is created once and kept for the program's life; if creation fails, the null
    // stays and every later lookup fails.
    static pxProxyFactory* factory = px ? px->factory_new() : nullptr;
    if (factory == nullptr) {
      SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
      return false;
    }
    char** list = px->get_proxies(factory, text::WideToUtf8(url).c_str());
    for (char** p = list; p && *p; ++p) proxies.emplace_back(*p);
    px->free_proxies(list);
  }
  if (proxies.empty()) {
    SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
    return false;
  }
  WINHTTP_PROXY_INFO out;
  const std::string& first = proxies.front();
  if (first.rfind("direct://", 0) == 0) {
    out.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  } else {
    out.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    out.lpszProxy = text::Utf8ToWide(first);
  }
  *info = std::move(out);
  return true;
}

// Passing an empty function removes the check; transfers already running see the change on their
// next Drive step, since Drive reads it by reference.
bool WinHttpSetAbortCheck(HINTERNET session, std::function<bool()> aborted) {
  auto* s = As<Session>(session, HandleKind::kSession);
  if (!s) return false;
  s->aborted = std::move(aborted);
  return true;
}

// Closing a request removes its transfer first through Request's destructor. Sessions and
// connections do not close their children, which keep raw pointers to them, so children must be
// closed first.
bool WinHttpCloseHandle(HINTERNET handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  delete handle;
  return true;
}

}  // namespace platform::winhttp
