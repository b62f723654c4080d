/*
 * Runs a loopback TCP collector for analytics reports. It unwraps each length-prefixed, CR
 * LF-terminated request frame with an RSA private key, AES-decrypts and inflates the body, and
 * records the single event inside. An accept thread polls the listening socket and starts one
 * worker thread per connection. Each worker reads one frame, decodes it, stores the event or the
 * error under mutex_, wakes WaitForEvents, then answers according to mode_. Stop, which the
 * destructor also runs, joins the acceptor before the workers, so no new worker is added while
 * they are being joined.
 */
#include "tools/devbackend/collector/analytics_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "analytics_sdk/report/packages.h"
#include "analytics_sdk/report/utils/aes_cbc.h"
#include "analytics_sdk/report/utils/gzip.h"
#include "platform/text/base64.h"

namespace devbackend {
namespace {

// Read cap for one frame; Serve stops reading once more than this has arrived.
constexpr size_t kMaxFrame = 65535 + 2;
constexpr size_t kMaxInflated = 4 * 1024 * 1024;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::optional<std::string> RsaUnwrap(const std::string& cipher, const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::nullopt;
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  // The first call, with a null buffer, only reports the output size; the second decrypts, and len
  // is then cut to the real plaintext length.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, cipher.size()) <= 0) return std::nullopt;
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, cipher.size()) <= 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

bool StripPadding(std::string& data) {
  if (data.empty()) return false;
  size_t n = static_cast<uint8_t>(data.back());
  // Checks block padding: the last byte n, from 1 to 16, must appear n times. For example, a
  // trailing 03 03 03 is removed, while a last byte of 0 or 17 fails.
  if (n < 1 || n > 16 || n > data.size()) return false;
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<uint8_t>(data[i]) != n) return false;
  }
  data.resize(data.size() - n);
  return true;
}

// Stores the reason when the caller asked for it and returns an empty result, so each check below
// fails in one line.
std::optional<CollectedEvent> Fail(std::string* error, const char* text) {
  if (error) *error = text;
  return std::nullopt;
}

}  // namespace

std::optional<CollectedEvent> DecodeRequestFrame(std::string_view frame, const std::string& private_key_pem,
                                                 std::string* error) {
  if (frame.size() < 4) return Fail(error, "frame too short");
  // The big-endian 2-byte length counts the whole frame, including the prefix and the CR LF: bytes
  // 01 04 mean 260 bytes, of which 256 are payload.
  size_t total = (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]);
  if (total != frame.size()) return Fail(error, "frame length does not match");
  if (frame.substr(frame.size() - 2) != "\r\n") return Fail(error, "frame does not end in CR LF");

  Vintor::TagInputStream payload(frame.substr(2, frame.size() - 4));
  Vintor::SocketRequestPackage socket_package;
  if (socket_package.Read(payload) != Vintor::kTagOk) return Fail(error, "bad socket request package");
  CollectedEvent event;
  if (!Vintor::DecodeStringMap(socket_package.headers, &event.headers)) return Fail(error, "bad header map");
  auto wrapped = platform::text::Base64Decode(event.headers["vin_key"]);
  // The wrapped session key must decode to exactly 128 bytes and must unwrap to exactly 16.
  if (!wrapped || wrapped->size() != 128) return Fail(error, "bad vin_key");
  auto key = RsaUnwrap(*wrapped, private_key_pem);
  if (!key || key->size() != 16) return Fail(error, "session key does not unwrap");
  event.session_key = *key;

  // The session key is passed as both of the first two arguments; StripPadding then checks and
  // removes the padding.
  auto plain = Vintor::utils::AesCbcDecrypt(*key, *key, socket_package.body);
  if (!plain || !StripPadding(*plain)) return Fail(error, "body does not decrypt");
  auto inflated = Vintor::utils::GzipDecompress(*plain, kMaxInflated);
  if (!inflated) return Fail(error, "body does not inflate");

  Vintor::TagInputStream body(*inflated);
  Vintor::RequestPackage request;
  if (request.Read(body) != Vintor::kTagOk) return Fail(error, "bad request package");
  // Reports with zero events or with several events are rejected.
  if (request.events.Count() != 1) return Fail(error, "not exactly one event");
  Vintor::TagInputStream element(request.events.At(0));
  Vintor::EventRecord record;
  if (element.ReadStruct(record, 0, true) != Vintor::kTagOk) return Fail(error, "bad event record");
  if (!Vintor::DecodeStringMap(record.params, &event.params)) return Fail(error, "bad event parameters");
  event.app_key = request.app_key;
  event.sdk_version = request.sdk_version;
  event.platform = request.platform;
  event.event_code = record.event_code;
  event.event_time = record.event_time;
  return event;
}

std::string BuildReplyFrame(int32_t result, const std::string& session_key) {
  Vintor::ResponsePackage verdict;
  verdict.result = result;
  Vintor::TagOutputStream detail;
  detail.WriteStruct(verdict, 0);
  // The reply nests three levels. The verdict struct goes into a "detail" blob, the blob map goes
  // into a response packet, and that packet is gzipped, padded, encrypted with the request's
  // session key and placed in the socket response.
  Vintor::BlobMap attributes("list<char>");
  attributes.Append("detail", detail.buffer());
  Vintor::ResponsePacket packet;
  packet.attributes = Vintor::WriteAttributeMap(attributes);
  Vintor::TagOutputStream packet_out;
  packet.Write(packet_out);
  std::string compressed = Vintor::utils::GzipCompress(packet_out.buffer()).value_or(std::string());
  Vintor::utils::PadToBlock(compressed);
  Vintor::SocketResponsePackage response;
  response.body = Vintor::utils::AesCbcEncrypt(session_key, session_key, compressed).value_or(std::string());
  Vintor::TagOutputStream out;
  response.Write(out);
  // Same framing as requests: 4 extra bytes for the length prefix and the trailing CR LF.
  size_t total = out.buffer().size() + 4;
  std::string frame;
  frame += static_cast<char>((total >> 8) & 0xFF);
  frame += static_cast<char>(total & 0xFF);
  frame += out.buffer();
  frame += "\r\n";
  return frame;
}

AnalyticsCollector::AnalyticsCollector(std::string private_key_pem) : private_key_pem_(std::move(private_key_pem)) {}

AnalyticsCollector::~AnalyticsCollector() { Stop(); }

bool AnalyticsCollector::Start(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // Reset before the acceptor starts, so a collector that was stopped can serve again.
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void AnalyticsCollector::Stop() {
  // The acceptor is joined first, so it adds no worker after the list is taken. Workers are joined
  // outside the lock because each one takes mutex_ before it ends.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void AnalyticsCollector::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short poll timeout lets the loop notice stopping_ within about 20 ms.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void AnalyticsCollector::Serve(int fd) {
  size_t now_active = ++active_;
  size_t seen = max_concurrent_.load();
  // Raises max_concurrent_ to now_active unless another worker has already set a higher value; a
  // failed compare_exchange_weak reloads seen and retries.
  while (now_active > seen && !max_concurrent_.compare_exchange_weak(seen, now_active)) {
  }
  // Read the frame: until the client half-closes, the announced length is in, or too much.
  std::string frame;
  char buf[4096];
  // Reading ends when the announced length has arrived, the buffer passes kMaxFrame, the peer
  // closes or errors, or the collector stops. A short or overlong frame then fails decoding and
  // counts as a decode error.
  while (!stopping_) {
    if (frame.size() >= 2) {
      size_t total = (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]);
      if (frame.size() >= total) break;
    }
    if (frame.size() > kMaxFrame) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    frame.append(buf, static_cast<size_t>(n));
  }
  std::string error;
  auto event = DecodeRequestFrame(frame, private_key_pem_, &error);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event) {
      events_.push_back(*event);
      if (!event_log_.empty()) {
        const nlohmann::json line = {
            {"event", event->event_code}, {"time", event->event_time}, {"params", event->params}};
        // Writes one JSON line per event to event_log_; invalid UTF-8 in the parameters is
        // replaced instead of throwing.
        std::ofstream(event_log_, std::ios::app) << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                                 << "\n";
      }
    } else {
      last_error_ = error;
    }
  }
  if (!event) decode_errors_++;
  // Notified after the lock is released; WaitForEvents rechecks the event count itself.
  cv_.notify_all();

  CollectorMode mode = mode_.load();
  // A reply frame is sent only for a decoded event, since it needs that event's session key;
  // result 0 means success and -1 failure.
  if (event && (mode == CollectorMode::kResultOk || mode == CollectorMode::kResultFail)) {
    std::string reply = BuildReplyFrame(mode == CollectorMode::kResultOk ? 0 : -1, event->session_key);
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  } else if (mode == CollectorMode::kGarbage) {
    static const char kGarbage[] = "\x00\x10 this is not a reply frame \r\n";
    send(fd, kGarbage, sizeof(kGarbage) - 1, MSG_NOSIGNAL);
  } else if (mode == CollectorMode::kOversizedReply) {
    std::string big(100 * 1024, 'x');
    send(fd, big.data(), big.size(), MSG_NOSIGNAL);
  } else if (mode == CollectorMode::kTrickle) {
    // Sends one byte every 50 ms until the peer stops accepting data or the collector stops.
    while (!stopping_ && send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else if (mode == CollectorMode::kHoldOpen) {
    // Keep the connection open until the collector stops: the client's half-close
    // looks the same as its full close, so neither ends the wait.
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fd);
  --active_;
}

std::vector<CollectedEvent> AnalyticsCollector::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool AnalyticsCollector::WaitForEvents(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True once at least count events are stored, false when the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

std::string AnalyticsCollector::last_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

}  // namespace devbackend
