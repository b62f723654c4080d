// Uploaders: one blocking TCP exchange per attempt, or the HTTP uploader that always fails.
#pragma once

#include <chrono>
#include <string>

namespace Vintor {

class VintorUploader {
 public:
  virtual ~VintorUploader() = default;
  // True when the whole body was sent and the server closed the connection in order;
  // `response` holds what it sent back.
  virtual bool Upload(const std::string& host, int port, const std::string& body,
                      std::string& response) = 0;
};

// Connect (bounded wait), send everything, half-close, read until the server closes.
// Each read waits at most the receive time-out; the reply is capped; the attempt ends at
// once when the transport exits.
class TcpUploader : public VintorUploader {
 public:
  bool Upload(const std::string& host, int port, const std::string& body,
              std::string& response) override;
};

class HttpUploader : public VintorUploader {
 public:
  bool Upload(const std::string&, int, const std::string&, std::string&) override { return false; }
};

}  // namespace Vintor
