// The local stand-in for the store backend: the /v3 request API and the diagnosis upload on
// loopback, over HTTP and (optionally) HTTPS with a throw-away test CA.
//
// Answers come from a data folder:
//   client_update.json    the whole client-update answer; "{{components_base}}" in any string is
//                         replaced by BackendOptions::components_base_url
//   app_detail.json       {"<pkg_name>": {app detail object}, ...}
//   recall.json           {"<cmd>": <fieldS value>, ...}
//   install_source.json   {"<source_id>": <install-source object>, ..., "*": fallback}
// Missing files give empty answers of the right shape. Signed requests are checked against the
// signing key (401 on a missing or wrong signature). Every request is recorded; failures can be
// scripted per route (FaultPlan).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/devbackend/api/faults.h"
#include "tools/devbackend/api/test_ca.h"

namespace devbackend {

inline constexpr const char* kClientUpdateRoute = "/v3/pral_client_update";
inline constexpr const char* kAppDetailRoute = "/v3/pral_get_app_detail";
inline constexpr const char* kRecallRoute = "/v3/pral_recall";
inline constexpr const char* kInstallSourceRoute = "/v3/zudavo_get_install_source";
inline constexpr const char* kUploadRoute = "/upload/callback_log";

// The signing key the product is built with (the devbackend's default).
const std::string& BuiltInSignKey();

struct UploadedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::string content;  // kept only for parts up to 64 KiB; larger ones are stored in upload_dir
  std::filesystem::path stored_path;
};

struct ApiRequestRecord {
  std::string scheme;  // "http" or "https"
  std::string method;
  std::string path;
  std::string target;  // path with query
  std::multimap<std::string, std::string> headers;
  std::string body;  // empty for multipart uploads (see parts)
  std::vector<UploadedPart> parts;
  bool signed_request = false;  // the route checks signatures
  bool signature_ok = false;
  std::string fault;  // the scripted step that answered, empty for a normal answer
  int status = 0;     // status sent (0 when the connection was dropped)

  std::string Header(const std::string& name) const;  // first value, case-insensitive name
  nlohmann::json ToJson() const;
};

struct BackendOptions {
  std::filesystem::path data_dir;
  std::string sign_key;  // empty: BuiltInSignKey()
  bool check_signature = true;
  std::string host = "127.0.0.1";
  int http_port = 0;  // 0: any free port
  bool tls = false;
  int https_port = 0;
  std::filesystem::path tls_dir;     // where the test CA and certificate are written (tls only)
  std::optional<TestCertificates> certificates;  // tls: serve these instead of making new ones
  std::filesystem::path upload_dir;  // where uploaded files are kept; empty: not kept
  std::filesystem::path log_file;    // JSON lines, one per request; empty: none
  std::string components_base_url;
  bool control_routes = false;  // /devbackend/faults, /devbackend/requests, /devbackend/reset
};

class Backend {
 public:
  explicit Backend(BackendOptions options);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Binds and starts serving; throws std::runtime_error when a port cannot be bound.
  void Start();
  // Wakes stalled requests, stops the servers and joins their threads.
  void Stop();

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::string http_base() const;   // "http://127.0.0.1:PORT"
  std::string https_base() const;  // "https://127.0.0.1:PORT", empty without TLS
  const std::optional<TestCertificates>& certificates() const { return certificates_; }
  const std::string& sign_key() const { return options_.sign_key; }

  FaultPlan& faults() { return faults_; }
  std::vector<ApiRequestRecord> Requests() const;
  std::vector<ApiRequestRecord> Requests(const std::string& path) const;
  void ClearRequests();

  // Replaces the components base URL used in client-update answers.
  void SetComponentsBaseUrl(std::string url);

  struct Impl;

 private:
  BackendOptions options_;
  FaultPlan faults_;
  std::optional<TestCertificates> certificates_;
  int http_port_ = 0;
  int https_port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devbackend
