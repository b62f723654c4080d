#include "tools/devbackend/range_server/range_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace devbackend {

namespace fs = std::filesystem;

// One servable resource, with its bytes either held in `data` or read from `file` on each request,
// plus the per-entry fault state that connection threads share.
struct RangeServer::Entry {
  std::shared_ptr<const std::string> data;  // in memory, or
  fs::path file;                            // on disk
  // Fixed when the entry is made; ranges, Content-Length and the digest all use this figure, not
  // the current length of the file.
  int64_t size = 0;
  Faults faults;
  // Count GET responses that dropped and responses that redirected; they are atomic because
  // several connection threads may answer the same entry at once.
  std::atomic<int> drops{0};
  std::atomic<int> redirects{0};
  // Serialises the first digest computation so that concurrent responses compute it once; an empty
  // string means not yet computed, since a finished digest is 16 bytes.
  std::mutex md5_mutex;
  std::string md5_bytes;  // raw 16 bytes, computed on first use

  // Reads [offset, offset + size) into `out`.
  bool Read(int64_t offset, int64_t count, std::string& out) {
    // The in-memory path copies straight from the shared string; callers pass offsets taken from
    // the entry's own size.
    if (data) {
      out.assign(data->data() + offset, static_cast<size_t>(count));
      return true;
    }
    // Opens the file again on every call, so each chunk of a body does its own open and seek.
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    in.seekg(offset);
    out.resize(static_cast<size_t>(count));
    in.read(out.data(), count);
    // A file that shrank after registration gives a short read, which counts as failure.
    return in.gcount() == count;
  }

  // Hashes the whole entry in 1 MiB chunks through Read, whatever range is being served, and
  // caches the raw digest for later calls.
  std::string Md5() {
    std::lock_guard<std::mutex> lock(md5_mutex);
    if (!md5_bytes.empty()) return md5_bytes;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::string chunk;
    // For example, a 2.5 MiB entry is read as 1 MiB, 1 MiB and then 0.5 MiB, because `n` is
    // clamped to the bytes left.
    for (int64_t offset = 0; offset < size; offset += 1 << 20) {
      int64_t n = std::min<int64_t>(1 << 20, size - offset);
      if (!Read(offset, n, chunk)) break;
      EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    md5_bytes.assign(reinterpret_cast<char*>(md), len);
    return md5_bytes;
  }
};

// Owned by connections_; its thread reads `fd` through a raw pointer, so the object must outlive
// that thread, which the reaper and Stop ensure by joining before they erase it.
struct RangeServer::Connection {
  int fd = -1;
  std::thread thread;
  // Set as the thread's very last step, so a reaper that sees true can join without waiting.
  std::atomic<bool> done{false};
};

namespace {

// Lower-cases ASCII letters; the cast to unsigned char keeps bytes above 127 valid for
// std::tolower.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips leading spaces and tabs and trailing spaces, tabs, CR and LF; an all-blank string gives
// an empty one.
std::string Trim(const std::string& text) {
  size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  size_t b = text.find_last_not_of(" \t\r\n");
  return text.substr(a, b - a + 1);
}

// Turns each %XX with two hex digits into one byte; a '%' without two hex digits after it is kept
// as written, and '+' is not turned into a space.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Two lower-case hex digits per byte, high nibble first, so a 16-byte digest becomes 32
// characters.
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The server encodes with OpenSSL, not with the installer's own codec it is testing.
std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, hence the +1;
  // for a 16-byte digest that is 24 characters plus 1, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The reason phrase for the status line; codes not listed get the generic word "Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against `size`. nullopt: no usable single range (serve all);
// first > last: unsatisfiable.
std::optional<std::pair<int64_t, int64_t>> ParseRange(const std::string& header, int64_t size, bool* bad) {
  *bad = false;
  // A header that isn't "bytes=", holds several ranges, lacks a dash or has non-numeric bounds
  // gives nullopt with `bad` false, and the caller then serves the whole body.
  std::string text = Trim(header);
  if (text.compare(0, 6, "bytes=") != 0) return std::nullopt;
  text = text.substr(6);
  if (text.find(',') != std::string::npos) return std::nullopt;
  size_t dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = Trim(text.substr(0, dash)), b = Trim(text.substr(dash + 1));
  try {
    // The suffix form: for size 1000, "bytes=-200" gives 800-999, while "bytes=-5000" is clamped
    // to 0-999.
    if (a.empty()) {
      if (b.empty()) return std::nullopt;
      int64_t n = std::stoll(b);
      if (n <= 0 || size == 0) {
        *bad = true;
        return std::nullopt;
      }
      return std::make_pair(std::max<int64_t>(0, size - n), size - 1);
    }
    int64_t first = static_cast<int64_t>(std::stoll(a));
    // An end past the last byte is clamped: for size 1000, "bytes=900-5000" gives 900-999.
    int64_t last = b.empty() ? size - 1 : std::min<int64_t>(std::stoll(b), size - 1);
    // Starting at or past the end is unsatisfiable: for size 1000, "bytes=1000-" sets `bad`, as
    // does any range against an empty entry.
    if (first >= size || first > last) {
      *bad = true;
      return std::nullopt;
    }
    return std::make_pair(first, last);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

RangeServer::RangeServer() = default;

RangeServer::~RangeServer() { Stop(); }

// Binds the loopback address only, starts the accept thread and returns the bound port; a second
// call while listening returns the same port.
uint16_t RangeServer::Start(uint16_t port) {
  if (listen_fd_ >= 0) return port_;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Port 0 lets the kernel choose a free port, and getsockname below reads back the one it chose.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  // Cleared so that a server started again after Stop does not refuse every connection at once.
  stopping_.store(false);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return port_;
}

// Joins the accept thread before the connection threads, so no new connection can be added while
// the list is being drained.
void RangeServer::Stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
    // Runs under mutex_ because a finishing connection closes its fd and sets it to -1 under the
    // same lock, so a closed descriptor whose number was reused is never shut down here.
    for (auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
  }
  // Wakes every SleepUnlessStopping wait at once, so stalls and rate-limit pauses end without
  // running their full time.
  stop_cond_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting down the listening socket makes the blocked accept4 return, and AcceptLoop then sees
  // stopping_ and exits.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  // The threads are joined outside the lock because each thread takes mutex_ on its way out;
  // joining while holding it would deadlock.
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

// Uses the port from the last Start; before Start it holds 0.
std::string RangeServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RangeServer::AddData(const std::string& path, std::string data, Faults faults) {
  auto entry = std::make_shared<Entry>();
  // The size is read before `data` is moved away; registering the same path again replaces the old
  // entry.
  entry->size = static_cast<int64_t>(data.size());
  entry->data = std::make_shared<const std::string>(std::move(data));
  entry->faults = std::move(faults);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[path] = entry;
}

void RangeServer::AddFile(const std::string& path, const fs::path& file, Faults faults) {
  auto entry = std::make_shared<Entry>();
  std::error_code ec;
  entry->size = static_cast<int64_t>(fs::file_size(file, ec));
  // A file whose size cannot be read is registered as empty, so a GET of it returns 200 with no
  // body.
  if (ec) entry->size = 0;
  entry->file = file;
  entry->faults = std::move(faults);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[path] = entry;
}

void RangeServer::ServeFolder(const std::string& url_prefix, const fs::path& folder, Faults faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The folder is stored in canonical form so that FindEntry can compare it component by component
  // with canonical request paths.
  folders_.push_back({url_prefix, fs::weakly_canonical(folder), std::move(faults)});
}

bool RangeServer::SetFaults(const std::string& path, Faults faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  // A fresh entry, so counters start over and responses under way keep their knobs.
  auto entry = std::make_shared<Entry>();
  // Entry holds atomics and a mutex and cannot be copied, so the fields are copied one by one; the
  // cached digest is not copied and is computed again.
  entry->data = it->second->data;
  entry->file = it->second->file;
  entry->size = it->second->size;
  entry->faults = std::move(faults);
  it->second = entry;
  return true;
}

// Responses already holding the entry finish normally; the next lookup of the path falls through
// to the folders or the fallback.
void RangeServer::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(path);
}

void RangeServer::SetFallbackHandler(RouteHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(handler);
}

// Returns copies taken under the lock, because connection threads change the shared records
// through Update while responses run.
std::vector<RequestRecord> RangeServer::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RequestRecord> copy;
  for (const auto& record : log_) copy.push_back(*record);
  return copy;
}

void RangeServer::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

// Records are shared so that the handler can keep updating its own record while the log vector
// grows.
std::shared_ptr<RequestRecord> RangeServer::Begin(RequestRecord record) {
  auto shared = std::make_shared<RequestRecord>(std::move(record));
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(shared);
  return shared;
}

// Takes mutex_ so that Log never copies a record halfway through a change.
void RangeServer::Update(const std::shared_ptr<RequestRecord>& record, int status, int64_t body_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  record->status = status;
  record->body_bytes = body_bytes;
}

// Exact paths win; otherwise the first registered folder whose prefix matches decides, and a
// rejected path there returns null without trying later folders.
std::shared_ptr<RangeServer::Entry> RangeServer::FindEntry(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  if (it != entries_.end()) return it->second;
  for (const auto& [prefix, folder, faults] : folders_) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    fs::path relative = fs::path(path.substr(prefix.size())).lexically_normal();
    // Rejects the prefix itself, absolute remainders and any path that still begins with ".."
    // after normalising, for example "/archives/../x" under the "/archives/" prefix.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return nullptr;
    std::error_code ec;
    // weakly_canonical resolves symlinks, so a link inside the folder that points elsewhere gives
    // a path outside it.
    fs::path full = fs::weakly_canonical(folder / relative, ec);
    if (ec) return nullptr;
    // The folder must be a component-wise prefix of the resolved path; otherwise, or when the
    // target is not a regular file, the request gets no entry.
    auto [a, b] = std::mismatch(folder.begin(), folder.end(), full.begin(), full.end());
    if (a != folder.end() || !fs::is_regular_file(full, ec)) return nullptr;
    // A folder entry is built fresh for each request, so its drop and redirect counters start at
    // zero every time.
    auto entry = std::make_shared<Entry>();
    entry->file = full;
    entry->size = static_cast<int64_t>(fs::file_size(full, ec));
    entry->faults = faults;
    return entry;
  }
  return nullptr;
}

void RangeServer::AcceptLoop() {
  for (;;) {
    // Blocks until a client connects; SOCK_CLOEXEC keeps the socket out of child processes.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Stop's shutdown of the listening socket lands here; other failures apart from EINTR and
      // ECONNABORTED also end the loop.
      if (stopping_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Checking stopping_ under the same lock that Stop uses means that Stop either sees this
    // connection in the list or the loop closes it here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    // Reap finished connections.
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Joins and frees threads whose connections already ended, so the list grows only with live
      // connections between accepts.
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    // The thread closes its own socket once Serve returns; the close and the reset to -1 happen
    // under mutex_ for Stop's shutdown loop.
    connection->thread = std::thread([this, raw] {
      Serve(raw->fd);
      {
        std::lock_guard<std::mutex> inner(mutex_);
        ::close(raw->fd);
        raw->fd = -1;
      }
      raw->done.store(true);
    });
    connections_.push_back(std::move(connection));
  }
}

// Loops until every byte is accepted, because send may take only part of the buffer; the function
// gives up as soon as the server is stopping.
bool RangeServer::SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    if (stopping_.load()) return false;
    // MSG_NOSIGNAL turns a write to a peer that has gone away into an EPIPE error instead of a
    // SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns true when the full time passed and false as soon as Stop sets stopping_ and notifies;
// the predicate also covers a stop that came before the wait began.
bool RangeServer::SleepUnlessStopping(int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stop_cond_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

// Serves requests on one connection in turn; `buffer` keeps bytes read past one request, so
// pipelined requests are parsed from it before the next recv.
void RangeServer::Serve(int fd) {
  std::string buffer;
  char chunk[16384];
  for (;;) {
    size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Heads longer than 64 KiB end the connection with no response.
      if (buffer.size() > 65536) return;
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    HttpRequest request;
    std::string head = buffer.substr(0, header_end);
    // Drops the head and its blank line, leaving any body and later requests in `buffer`.
    buffer.erase(0, header_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // Method and version are split at the first and last spaces; a request line with only one
    // space ends the connection.
    size_t s1 = request_line.find(' '), s2 = request_line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return;
    request.method = request_line.substr(0, s1);
    std::string target = request_line.substr(s1 + 1, s2 - s1 - 1);
    std::string version = request_line.substr(s2 + 1);
    // The query is cut off before percent-decoding, so an encoded '?' stays part of the path.
    size_t q = target.find('?');
    if (q != std::string::npos) {
      request.query = target.substr(q + 1);
      target.resize(q);
    }
    request.path = PercentDecode(target);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    // Header names are trimmed and lower-cased; a repeated header keeps its last value, and lines
    // without a colon are skipped.
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) request.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
      pos = next + 2;
    }
    auto length_it = request.headers.find("content-length");
    if (length_it != request.headers.end()) {
      size_t length = 0;
      try {
        length = std::stoul(length_it->second);
      } catch (...) {
        return;
      }
      // Bodies are read in full before handling; a Content-Length over 64 MiB or one that does not
      // parse ends the connection.
      if (length > (64u << 20)) return;
      while (buffer.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
    }
    // HTTP/1.1 defaults to keep-alive and any other version to close, and an explicit Connection
    // header overrides the default.
    bool keep_alive = version == "HTTP/1.1";
    auto connection = request.headers.find("connection");
    if (connection != request.headers.end()) {
      std::string value = Lower(connection->second);
      if (value == "close") keep_alive = false;
      if (value == "keep-alive") keep_alive = true;
    }
    // HandleRequest returns false when the connection must end after this response, either because
    // a send failed or because a fault cut the body.
    if (!HandleRequest(fd, request, &keep_alive) || !keep_alive) return;
  }
}

bool RangeServer::HandleRequest(int fd, const HttpRequest& request, bool* keep_alive) {
  // Logged before anything else, so that 404s, redirects and refused requests appear in the log
  // too.
  std::shared_ptr<RequestRecord> logged = Begin(RecordOf(request));
  std::shared_ptr<Entry> entry = FindEntry(request.path);
  // Any method other than GET or HEAD on an existing entry goes to the fallback, and gets 405 when
  // the fallback declines.
  if (!entry || (request.method != "GET" && request.method != "HEAD")) {
    return SendSimple(fd, request, logged, FallbackResponse(request, entry != nullptr));
  }

  const Faults& faults = entry->faults;
  const bool head_only = request.method == "HEAD";
  // The HEAD stall runs before the redirect and head_status faults, so a delayed HEAD can still be
  // redirected or refused afterwards.
  if (head_only && faults.stall_head_ms > 0 && !SleepUnlessStopping(faults.stall_head_ms)) return false;
  if (std::optional<HttpResponse> refusal = RefusalByFault(*entry, head_only)) {
    return SendSimple(fd, request, logged, *refusal);
  }
  BodyRange range;
  if (!ResolveRange(*entry, request, &range)) {
    HttpResponse response;
    response.status = 416;
    response.headers["Content-Range"] = "bytes */" + std::to_string(entry->size);
    return SendSimple(fd, request, logged, response);
  }

  std::string head = ResponseHead(*entry, range);
  // The length is inclusive: a range of 100-199 gives 100 bytes, and an empty entry gives 0-(-1),
  // which is 0 bytes.
  const BodyPlan plan = PlanBody(*entry, range.last - range.first + 1, head_only);
  // A closing response announces it, so a client reading to EOF knows the body ends with the
  // connection.
  if (plan.close_after) {
    head += "Connection: close\r\n";
    *keep_alive = false;
  }
  head += "\r\n";
  // The status is recorded before the head goes out, with 0 body bytes so far.
  Update(logged, range.status, 0);
  if (!SendAll(fd, head.data(), head.size())) return false;
  // HEAD sends the same head as GET, Content-Length included, but no body.
  if (head_only) return true;

  const bool ok = SendBody(fd, *entry, range, plan.to_send, logged);
  if (!ok || plan.close_after) {
    ::shutdown(fd, SHUT_WR);
    return false;
  }
  return true;
}

// Copies the request's identity and headers; `range` stays empty when no Range header came.
RequestRecord RangeServer::RecordOf(const HttpRequest& request) {
  RequestRecord record;
  record.method = request.method;
  record.path = request.path;
  record.headers = request.headers;
  auto range_it = request.headers.find("range");
  if (range_it != request.headers.end()) record.range = range_it->second;
  return record;
}

// Adds Content-Length from the body unless the response already set one, matching the header name
// without regard to case.
bool RangeServer::SendSimple(int fd, const HttpRequest& request, const std::shared_ptr<RequestRecord>& logged,
                             const HttpResponse& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    head += name + ": " + value + "\r\n";
    has_length = has_length || Lower(name) == "content-length";
  }
  if (!has_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "\r\n";
  // The log is updated before the bytes go out: a client that has read them all may look at it at once.
  const int64_t body = request.method != "HEAD" ? static_cast<int64_t>(response.body.size()) : 0;
  Update(logged, response.status, body);
  bool ok = SendAll(fd, head.data(), head.size());
  if (ok && body > 0) ok = SendAll(fd, response.body.data(), response.body.size());
  // A failed send leaves the log showing no body bytes, since the client cannot know how much
  // arrived.
  if (!ok) Update(logged, response.status, 0);
  return ok;
}

HttpResponse RangeServer::FallbackResponse(const HttpRequest& request, bool has_entry) {
  HttpResponse response;
  RouteHandler fallback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler is copied under the lock and called without it, so a handler may call AddData or
    // other locking methods without deadlocking.
    fallback = fallback_;
  }
  if (!fallback || !fallback(request, response)) {
    // A declined response is reset, so nothing the handler half-filled leaks into the 404 or 405.
    response = HttpResponse{};
    response.status = has_entry ? 405 : 404;
    response.body = has_entry ? "method not allowed\n" : "not found\n";
  }
  return response;
}

std::optional<HttpResponse> RangeServer::RefusalByFault(Entry& entry, bool head_only) {
  const Faults& faults = entry.faults;
  // With redirect_times 2, the counter reads 0 and then 1 on the first two requests, which get
  // 302, and the third request gets the file; -1 redirects every time without counting.
  if (!faults.redirect_to.empty() &&
      (faults.redirect_times < 0 || entry.redirects.fetch_add(1) < faults.redirect_times)) {
    HttpResponse response;
    response.status = 302;
    response.headers["Location"] = faults.redirect_to;
    response.body = "<html><body>moved</body></html>\n";
    return response;
  }
  // The refusal carries a body text, but SendSimple sends only its Content-Length because the
  // request is HEAD.
  if (head_only && faults.head_status != 0) {
    HttpResponse response;
    response.status = faults.head_status;
    response.body = "head refused\n";
    return response;
  }
  return std::nullopt;
}

// Without a Range header, with ignore_range, or with a range ParseRange cannot use, the result is
// 200 over 0 to size-1; only an unsatisfiable range returns false.
bool RangeServer::ResolveRange(const Entry& entry, const HttpRequest& request, BodyRange* range) {
  range->first = 0;
  range->last = entry.size - 1;
  range->status = 200;
  auto range_it = request.headers.find("range");
  if (entry.faults.ignore_range || range_it == request.headers.end()) return true;
  bool bad = false;
  auto asked = ParseRange(range_it->second, entry.size, &bad);
  if (bad) return false;
  if (asked) {
    range->first = asked->first;
    range->last = asked->second;
    range->status = 206;
  }
  return true;
}

std::string RangeServer::ResponseHead(Entry& entry, const BodyRange& range) {
  const Faults& faults = entry.faults;
  std::string head = "HTTP/1.1 " + std::to_string(range.status) + " " + Reason(range.status) + "\r\n";
  head += faults.accept_ranges_none ? "Accept-Ranges: none\r\n" : "Accept-Ranges: bytes\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  if (range.status == 206) {
    // For example, a range 0-99 of 1000 bytes is advertised as "bytes 1-100/1000" while bytes 0-99
    // are sent.
    int64_t shift = faults.wrong_content_range ? 1 : 0;
    head += "Content-Range: bytes " + std::to_string(range.first + shift) + "-" +
            std::to_string(range.last + shift) + "/" + std::to_string(entry.size) + "\r\n";
  }
  // A fixed value wins over a computed digest; the computed digest covers the whole entry even in
  // a 206.
  if (!faults.content_md5_value.empty()) {
    head += "Content-MD5: " + faults.content_md5_value + "\r\n";
  } else if (faults.content_md5 != ContentMd5::kNone) {
    std::string md5 = entry.Md5();
    head += "Content-MD5: " + (faults.content_md5 == ContentMd5::kHex ? Hex(md5) : Base64(md5)) + "\r\n";
  }
  // Without Content-Length, PlanBody closes the connection so that EOF marks the end of the body.
  if (!faults.no_content_length) head += "Content-Length: " + std::to_string(range.last - range.first + 1) + "\r\n";
  return head;
}

// Works out how many body bytes to send and whether to close afterwards; HEAD keeps the full
// length and only the no_content_length close.
RangeServer::BodyPlan RangeServer::PlanBody(Entry& entry, int64_t length, bool head_only) {
  const Faults& faults = entry.faults;
  BodyPlan plan;
  plan.to_send = length;
  plan.close_after = faults.no_content_length;
  if (head_only) return plan;
  // Faults that end the body early.
  if (faults.drop_after_bytes >= 0 && (faults.drop_times < 0 || entry.drops.fetch_add(1) < faults.drop_times)) {
    plan.to_send = std::min(plan.to_send, faults.drop_after_bytes);
    plan.close_after = true;
  }
  if (faults.short_body_by > 0) {
    // Applied after the drop: for 1000 bytes with drop_after_bytes 300 and short_body_by 50, 250
    // bytes go out and the connection then closes.
    plan.to_send = std::max<int64_t>(0, plan.to_send - faults.short_body_by);
    plan.close_after = true;
  }
  return plan;
}

bool RangeServer::SendBody(int fd, Entry& entry, const BodyRange& range, int64_t to_send,
                           const std::shared_ptr<RequestRecord>& logged) {
  const Faults& faults = entry.faults;
  // Rate-limited bodies use about a twentieth of the rate per chunk, for example 5000 bytes at
  // 100000 bytes per second, clamped to 1 to 65536; unlimited bodies use 256 KiB chunks.
  const int64_t chunk_size = faults.rate_limit > 0 ? std::clamp<int64_t>(faults.rate_limit / 20, 1, 65536) : 262144;
  const auto started = std::chrono::steady_clock::now();
  std::string chunk;
  int64_t sent = 0;
  bool stalled = false;
  while (sent < to_send) {
    // The stall happens once per response, at the first chunk boundary at or past
    // stall_after_bytes.
    if (!stalled && faults.stall_after_bytes >= 0 && sent >= faults.stall_after_bytes && faults.stall_ms > 0) {
      stalled = true;
      if (!SleepUnlessStopping(faults.stall_ms)) return false;
    }
    int64_t n = std::min(chunk_size, to_send - sent);
    // Shortens the chunk so that the stall falls exactly on the byte boundary: with
    // stall_after_bytes 1000, the first chunk is 1000 bytes, then the pause comes, then the rest.
    if (faults.stall_after_bytes > sent && !stalled) n = std::min(n, faults.stall_after_bytes - sent);
    if (!entry.Read(range.first + sent, n, chunk)) return false;
    // The log is raised before sending and lowered back to `sent` if the send fails.
    Update(logged, range.status, sent + n);  // before the send, as above
    if (!SendAll(fd, chunk.data(), chunk.size())) {
      Update(logged, range.status, sent);
      return false;
    }
    sent += n;
    if (faults.rate_limit > 0) {
      // The deadline is measured from the start of the body, not from the last chunk, so
      // oversleeping is made up: at 100000 bytes per second, 5000 bytes sent are due 50 ms after
      // the start.
      auto due = started + std::chrono::microseconds(sent * 1000000 / faults.rate_limit);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      if (wait.count() > 0 && !SleepUnlessStopping(wait.count())) return false;
    }
  }
  return true;
}

}  // namespace devbackend
