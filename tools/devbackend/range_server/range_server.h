// A small HTTP/1.1 file server on 127.0.0.1 for component archives and downloader tests:
// HEAD and GET with single byte ranges (206 + Content-Range), Accept-Ranges, optional
// Content-MD5, a request log, and fault knobs per entry (dropped connections, rate limits, stalls,
// ignored or misreported ranges, missing Content-Length, redirects, failing HEAD).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devbackend {

enum class ContentMd5 { kNone, kHex, kBase64 };

// Fault knobs of one entry. Defaults serve the entry correctly.
struct Faults {
  int64_t drop_after_bytes = -1;   // close the connection after this many body bytes of a GET
  int drop_times = -1;             // how many GET responses drop (-1: every one)
  int64_t rate_limit = 0;          // body bytes per second per response, 0: unlimited
  int64_t stall_after_bytes = -1;  // GET: stop sending after this many body bytes ...
  int64_t stall_ms = 0;            // ... for this long (the connection stays open)
  int64_t stall_head_ms = 0;       // HEAD: wait this long before answering
  bool ignore_range = false;       // answer every GET with 200 and the whole body
  bool wrong_content_range = false;  // 206 with a Content-Range one byte off the range sent
  bool no_content_length = false;  // no Content-Length; the body ends when the connection closes
  bool accept_ranges_none = false; // "Accept-Ranges: none" (ranges are still honoured)
  ContentMd5 content_md5 = ContentMd5::kNone;
  std::string content_md5_value{};  // sent verbatim instead of the computed digest, when not empty
  std::string redirect_to{};       // answer 302 with this Location (a path or a full URL)
  int redirect_times = -1;         // how many responses redirect (-1: every one)
  int head_status = 0;             // HEAD answers this status with no body (GET works)
  int64_t short_body_by = 0;       // GET: send this many bytes fewer than announced, then close
};

struct RequestRecord {
  std::string method;
  std::string path;
  std::string range;  // the Range header as received, empty when none
  int status = 0;
  int64_t body_bytes = 0;  // body bytes sent (counted as each chunk goes out)
  std::map<std::string, std::string> headers;  // lower-case names
};

struct HttpRequest {
  std::string method;
  std::string path;   // decoded, without query
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Answers requests that match no registered entry; returns false for 404.
using RouteHandler = std::function<bool(const HttpRequest&, HttpResponse&)>;

class RangeServer {
 public:
  RangeServer();
  ~RangeServer();  // stops and joins every connection
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port). Returns the port, 0 on failure.
  uint16_t Start(uint16_t port = 0);
  void Stop();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;

  // Entries under exact URL paths ("/files/a.7z").
  void AddData(const std::string& path, std::string data, Faults faults = {});
  void AddFile(const std::string& path, const std::filesystem::path& file, Faults faults = {});
  // Every file below `folder` under `url_prefix` ("/archives/"), each with `faults`; no path
  // leaves the folder.
  void ServeFolder(const std::string& url_prefix, const std::filesystem::path& folder, Faults faults = {});
  bool SetFaults(const std::string& path, Faults faults);
  void Remove(const std::string& path);
  void SetFallbackHandler(RouteHandler handler);

  std::vector<RequestRecord> Log() const;
  void ClearLog();

 private:
  struct Entry;
  struct Connection;
  void AcceptLoop();
  void Serve(int fd);
  bool HandleRequest(int fd, const HttpRequest& request, bool* keep_alive);
  // The steps of a response.
  struct BodyRange {
    int64_t first = 0;
    int64_t last = -1;
    int status = 200;
  };
  struct BodyPlan {
    int64_t to_send = 0;
    bool close_after = false;  // the connection ends after the body
  };
  static RequestRecord RecordOf(const HttpRequest& request);
  // A response with its whole body (none for HEAD), logged.
  bool SendSimple(int fd, const HttpRequest& request, const std::shared_ptr<RequestRecord>& logged,
                  const HttpResponse& response);
  // The fallback route's answer, else 404 (no such file) or 405 (a file, but not GET or HEAD).
  HttpResponse FallbackResponse(const HttpRequest& request, bool has_entry);
  // A redirect or refused HEAD the entry's faults ask for.
  static std::optional<HttpResponse> RefusalByFault(Entry& entry, bool head_only);
  // The whole file or the asked range; false when the range cannot be served (416).
  static bool ResolveRange(const Entry& entry, const HttpRequest& request, BodyRange* range);
  // The head's lines up to the connection line.
  static std::string ResponseHead(Entry& entry, const BodyRange& range);
  // How much of the body goes out under the body faults.
  static BodyPlan PlanBody(Entry& entry, int64_t length, bool head_only);
  // Sends the body with its stalls and rate limit; false when a send failed or the server stops.
  bool SendBody(int fd, Entry& entry, const BodyRange& range, int64_t to_send,
                const std::shared_ptr<RequestRecord>& logged);
  std::shared_ptr<Entry> FindEntry(const std::string& path);
  bool SendAll(int fd, const char* data, size_t size);
  bool SleepUnlessStopping(int64_t ms);
  // Adds a record to the log at the start of a response; later changes go through `Update`.
  std::shared_ptr<RequestRecord> Begin(RequestRecord record);
  void Update(const std::shared_ptr<RequestRecord>& record, int status, int64_t body_bytes);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cond_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  struct Folder {
    std::string prefix;
    std::filesystem::path path;
    Faults faults;
  };
  std::vector<Folder> folders_;
  RouteHandler fallback_;
  std::vector<std::shared_ptr<RequestRecord>> log_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace devbackend
