/*
 * Runs a scripted API backend over HTTP and, optionally, HTTPS. It answers routes from JSON files
 * in a data folder, checks request signatures, stores uploads and applies per-route scripted
 * faults. Start builds Impl, registers the same handlers on each server and runs each listen loop
 * on its own thread. Each handled API or upload request becomes an ApiRequestRecord, which Finish
 * appends to the in-memory list and, when set, to a JSON-lines log. Impl's mutex guards records,
 * the stopping flag and the components base URL. Stop sets stopping and wakes stalled faults
 * before stopping the servers and joining their threads.
 */
#include "tools/devbackend/api/backend.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tools/devbackend/api/signature.h"

namespace devbackend {

#ifndef PN_BUILTIN_SIGN_KEY
#error "PN_BUILTIN_SIGN_KEY must be defined by the build"
#endif

// The default key is fixed at build time; the #error above stops any build that leaves it out.
const std::string& BuiltInSignKey() {
  static const std::string key = PN_BUILTIN_SIGN_KEY;
  return key;
}

namespace {

// Upload parts above 64 KiB are recorded with their size but without their bytes.
constexpr std::size_t kKeepContentLimit = 64 * 1024;

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<nlohmann::json> ReadJsonFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // An absent file gives nullopt, which each answer treats as no entry; a present but malformed
  // one throws a JSON error, which HandleApi answers with 400.
  return nlohmann::json::parse(text.str());  // a broken data file is the operator's error: throw
}

void ReplaceInStrings(nlohmann::json& j, const std::string& from, const std::string& to) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // expanded again; "{{components_base}}/a.7z" gets exactly one substitution.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
      s.replace(pos, from.size(), to);
    }
    j = s;
  } else if (j.is_structured()) {
    // Iterating an object visits its values only, so keys stay as they are.
    for (auto& item : j) ReplaceInStrings(item, from, to);
  }
}

std::string SafeFileName(const std::string& remote_path) {
  // With no '/', npos + 1 wraps to 0 and the whole string is kept; "/a/b c.txt" gives "b_c.txt".
  std::string name = remote_path.substr(remote_path.find_last_of('/') + 1);
  for (char& c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) c = '_';
  }
  // An empty result, "." or ".." becomes "upload", so the name always stays a plain file inside
  // upload_dir.
  if (name.empty() || name == "." || name == "..") name = "upload";
  return name;
}

}  // namespace

// Header names compare case-insensitively; returns the first match in iteration order, or an empty
// string.
std::string ApiRequestRecord::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return {};
}

nlohmann::json ApiRequestRecord::ToJson() const {
  nlohmann::json j;
  j["scheme"] = scheme;
  j["method"] = method;
  j["target"] = target;
  nlohmann::json h = nlohmann::json::array();
  // Headers become [name, value] pairs in an array, so repeated names are all kept.
  for (const auto& [key, value] : headers) h.push_back({key, value});
  j["headers"] = h;
  j["body"] = body;
  nlohmann::json parts_json = nlohmann::json::array();
  for (const auto& p : parts) {
    parts_json.push_back({{"name", p.name},
                          {"filename", p.filename},
                          {"content_type", p.content_type},
                          {"size", p.size},
                          {"stored_path", p.stored_path.string()}});
  }
  j["parts"] = parts_json;
  j["signed_request"] = signed_request;
  j["signature_ok"] = signature_ok;
  j["fault"] = fault;
  j["status"] = status;
  return j;
}

struct Backend::Impl {
  Backend* owner = nullptr;
  httplib::Server http;
  std::unique_ptr<httplib::SSLServer> https;
  std::thread http_thread;
  std::thread https_thread;

  std::mutex mutex;  // records, stopping, components_base
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<ApiRequestRecord> records;
  std::string components_base;
  std::ofstream log;
  int upload_counter = 0;

  void Register(httplib::Server& server, const std::string& scheme);
  ApiRequestRecord MakeRecord(const std::string& scheme, const httplib::Request& req) const;
  void Finish(ApiRequestRecord record);
  bool ApplyFault(const std::string& route, httplib::Response& res, ApiRequestRecord& rec);
  void HandleApi(const std::string& scheme, const std::string& route, const httplib::Request& req,
                 httplib::Response& res);
  void HandleUpload(const std::string& scheme, const httplib::Request& req, httplib::Response& res);
  nlohmann::json Answer(const std::string& route, const std::string& body);
};

ApiRequestRecord Backend::Impl::MakeRecord(const std::string& scheme,
                                        const httplib::Request& req) const {
  ApiRequestRecord rec;
  rec.scheme = scheme;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (const auto& [key, value] : req.headers) {
    // httplib adds the peer and local addresses as pseudo-headers; they are dropped so records
    // keep only what the client sent.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") {
      continue;
    }
    rec.headers.emplace(key, value);
  }
  // Multipart bodies are not copied; HandleUpload records their parts separately.
  if (!req.is_multipart_form_data()) rec.body = req.body;
  return rec;
}

void Backend::Impl::Finish(ApiRequestRecord record) {
  // Logging and appending share the lock, so log lines follow the order of records and never
  // interleave.
  std::lock_guard lock(mutex);
  if (log.is_open()) {
    // error_handler_t::replace substitutes invalid UTF-8 from request bodies instead of throwing.
    log << record.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    log.flush();
  }
  records.push_back(std::move(record));
}

bool Backend::Impl::ApplyFault(const std::string& route, httplib::Response& res,
                               ApiRequestRecord& rec) {
  // Each call uses up one use of the route's current step; false means no fault is due and the
  // caller answers normally.
  std::optional<FaultStep> step = owner->faults_.Next(route);
  if (!step) return false;
  // Announces 4096 bytes with status 200, but the provider fails at once, so the connection ends
  // without a body; the record keeps status 0.
  auto drop = [&] {
    res.status = 200;
    res.set_content_provider(
        4096, "application/json",
        [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    rec.status = 0;
  };
  switch (step->kind) {
    case FaultKind::kStatus:
      res.status = step->status;
      res.set_content("{\"code\":" + std::to_string(step->status) + ",\"msg\":\"scripted\"}",
                      "application/json");
      rec.status = step->status;
      rec.fault = "status";
      break;
    case FaultKind::kStall:
    case FaultKind::kDelay: {
      rec.fault = step->kind == FaultKind::kStall ? "stall" : "delay";
      std::unique_lock lock(mutex);
      // Waits up to stall_ms but wakes early once Stop sets stopping. delay then answers normally
      // by returning false, while stall drops the connection.
      stop_cv.wait_for(lock, std::chrono::milliseconds(step->stall_ms), [&] { return stopping; });
      lock.unlock();
      if (step->kind == FaultKind::kDelay) return false;
      drop();
      break;
    }
    case FaultKind::kBrokenJson:
      res.status = 200;
      res.set_content("{\"code\":0,\"data\":{\"version\":", "application/json");
      rec.status = 200;
      rec.fault = "broken_json";
      break;
    case FaultKind::kEmptyBody:
      res.status = 200;
      res.set_content("", "application/json");
      rec.status = 200;
      rec.fault = "empty_body";
      break;
    case FaultKind::kDrop:
      rec.fault = "drop";
      drop();
      break;
    case FaultKind::kLongHeader:
      res.status = 200;
      res.set_content("{\"code\":0,\"msg\":\"long header\"}",
                      "application/json; charset=" + std::string(step->size > 0 ? step->size : 60000, 'a'));
      rec.status = 200;
      rec.fault = "long_header";
      break;
    case FaultKind::kManyHeaders:
      res.status = 200;
      for (std::int64_t i = 0; i < (step->size > 0 ? step->size : 1000); ++i) {
        res.set_header("X-Filler-" + std::to_string(i), std::to_string(i));
      }
      res.set_content("{\"code\":0,\"msg\":\"many headers\"}", "application/json");
      rec.status = 200;
      rec.fault = "many_headers";
      break;
    case FaultKind::kDeepBody: {
      const std::size_t depth = static_cast<std::size_t>(step->size > 0 ? step->size : 100000);
      // depth '[' then depth ']' gives nested empty arrays, placed in data, in queue's fieldS and
      // in source.
      const std::string deep = std::string(depth, '[') + std::string(depth, ']');
      res.status = 200;
      res.set_content("{\"code\":0,\"msg\":\"deep\",\"data\":" + deep + ",\"queue\":[{\"items\":[{\"fieldS\":" +
                          deep + "}]}],\"source\":" + deep + "}",
                      "application/json");
      rec.status = 200;
      rec.fault = "deep_body";
      break;
    }
    case FaultKind::kEndlessBody: {
      const std::uint64_t limit = static_cast<std::uint64_t>(step->size);
      res.status = 200;
      // With size 0 the body never ends; otherwise it ends at the first call whose offset has
      // reached size. The first chunk opens a JSON string (29 bytes) and each later chunk is 64
      // KiB of 'a'. For size 100000, offsets 0, 29 and 65565 write, and 131101 ends the stream.
      // Returning false once stopping is set lets Stop end it.
      res.set_chunked_content_provider("application/json", [this, limit](std::size_t offset, httplib::DataSink& sink) {
        {
          std::lock_guard lock(mutex);
          if (stopping) return false;
        }
        if (limit > 0 && offset >= limit) {
          sink.done();
          return true;
        }
        static const std::string head = "{\"code\":0,\"data\":{\"version\":\"";
        static const std::string filler(64 * 1024, 'a');
        if (offset == 0) return sink.write(head.data(), head.size());
        return sink.write(filler.data(), filler.size());
      });
      rec.status = 200;
      rec.fault = "endless_body";
      break;
    }
    case FaultKind::kBody:
      res.status = 200;
      res.set_content(step->body, "application/json");
      rec.status = 200;
      rec.fault = "body";
      break;
  }
  return true;
}

nlohmann::json Backend::Impl::Answer(const std::string& route, const std::string& body) {
  const std::filesystem::path& dir = owner->options_.data_dir;
  if (route == kClientUpdateRoute) {
    auto answer = ReadJsonFile(dir / "client_update.json");
    if (!answer) {
      return {{"code", 0}, {"msg", "success"},
              {"data", {{"version", "1.0.0.0"}, {"components", nlohmann::json::array()}}}};
    }
    std::string base;
    {
      // Copied under the lock, since SetComponentsBaseUrl may change it while requests run.
      std::lock_guard lock(mutex);
      base = components_base;
    }
    ReplaceInStrings(*answer, "{{components_base}}", base);
    return *answer;
  }
  // The other routes parse the body; a malformed body or a missing field makes parse or at() throw
  // a JSON exception, which HandleApi answers with 400.
  const nlohmann::json request = nlohmann::json::parse(body);
  if (route == kAppDetailRoute) {
    const std::string pkg = request.at("pkg_name").get<std::string>();
    nlohmann::json apps = nlohmann::json::object();
    auto table = ReadJsonFile(dir / "app_detail.json");
    if (table && table->is_object() && table->contains(pkg)) apps[pkg] = table->at(pkg);
    return {{"code", 0}, {"msg", "success"}, {"data", {{"apps", apps}}}};
  }
  if (route == kRecallRoute) {
    const std::string cmd = request.at("reqHead").at("cmd").get<std::string>();
    nlohmann::json queue = nlohmann::json::array();
    auto table = ReadJsonFile(dir / "recall.json");
    if (table && table->is_object() && table->contains(cmd)) {
      // A matching entry comes back as queue[0].items[0].fieldS; no match gives an empty queue.
      queue.push_back({{"items", nlohmann::json::array({{{"fieldS", table->at(cmd)}}})}});
    }
    return {{"code", 0}, {"msg", "success"}, {"queue", queue}};
  }
  if (route == kInstallSourceRoute) {
    const std::string id = request.at("source_id").get<std::string>();
    std::string source;
    auto table = ReadJsonFile(dir / "install_source.json");
    if (table && table->is_object()) {
      const nlohmann::json* found = nullptr;
      // An exact source_id wins over the "*" entry; a non-string entry is returned as its JSON
      // text, and no match gives an empty source.
      if (table->contains(id)) {
        found = &table->at(id);
      } else if (table->contains("*")) {
        found = &table->at("*");
      }
      if (found) source = found->is_string() ? found->get<std::string>() : found->dump();
    }
    return {{"code", 0}, {"msg", "success"}, {"source", source}};
  }
  // Each of the four routes Register wires to HandleApi has a branch above; logic_error is not a
  // JSON exception, so HandleApi does not catch it.
  throw std::logic_error("no answer for route " + route);
}

void Backend::Impl::HandleApi(const std::string& scheme, const std::string& route,
                              const httplib::Request& req, httplib::Response& res) {
  ApiRequestRecord rec = MakeRecord(scheme, req);
  rec.signed_request = true;
  // signature_ok needs a valid signature over the raw body with the configured key and a non-empty
  // Guid header; it is recorded even when checking is off.
  rec.signature_ok = CheckSignature(req.body, rec.Header("Zuz-Access-Timestamp"),
                                    rec.Header("Zuz-Access-Nonce"),
                                    rec.Header("Zuz-Access-Signature"), owner->options_.sign_key) &&
                     !rec.Header("Zuz-Access-Guid").empty();
  // A rejected signature answers 401 before ApplyFault runs, so it uses up no fault step.
  if (owner->options_.check_signature && !rec.signature_ok) {
    res.status = 401;
    res.set_content("{\"code\":401,\"msg\":\"signature check failed\"}", "application/json");
    rec.status = 401;
    Finish(std::move(rec));
    return;
  }
  if (!ApplyFault(route, res, rec)) {
    try {
      res.set_content(Answer(route, req.body).dump(), "application/json");
      res.status = 200;
    } catch (const nlohmann::json::exception& e) {
      res.status = 400;
      res.set_content(nlohmann::json{{"code", 400}, {"msg", e.what()}}.dump(), "application/json");
    }
    // rec.status follows res.status, either 200 or 400.
    rec.status = res.status;
  }
  Finish(std::move(rec));
}

void Backend::Impl::HandleUpload(const std::string& scheme, const httplib::Request& req,
                                 httplib::Response& res) {
  ApiRequestRecord rec = MakeRecord(scheme, req);
  // Uploads are not signature-checked; a scripted fault on the upload route answers before the
  // form is read.
  if (ApplyFault(kUploadRoute, res, rec)) {
    Finish(std::move(rec));
    return;
  }
  if (!req.is_multipart_form_data()) {
    res.status = 400;
    res.set_content("{\"code\":400,\"msg\":\"multipart form expected\"}", "application/json");
    rec.status = 400;
    Finish(std::move(rec));
    return;
  }
  int number;
  {
    std::lock_guard lock(mutex);
    // Numbers uploads from 1 under the lock, so stored files from concurrent uploads get distinct
    // prefixes such as "3-".
    number = ++upload_counter;
  }
  for (const auto& [name, part] : req.files) {
    UploadedPart out;
    out.name = part.name;
    out.filename = part.filename;
    out.content_type = part.content_type;
    out.size = part.content.size();
    if (part.content.size() <= kKeepContentLimit) out.content = part.content;
    // Only the part named "file" goes to disk, as number-safename under upload_dir; the file is
    // truncated if it already exists.
    if (!owner->options_.upload_dir.empty() && name == "file") {
      std::filesystem::create_directories(owner->options_.upload_dir);
      out.stored_path = owner->options_.upload_dir /
                        (std::to_string(number) + "-" + SafeFileName(req.get_param_value("remote_path")));
      std::ofstream file(out.stored_path, std::ios::binary | std::ios::trunc);
      file.write(part.content.data(), static_cast<std::streamsize>(part.content.size()));
    }
    rec.parts.push_back(std::move(out));
  }
  res.status = 200;
  res.set_content("{\"code\":0,\"msg\":\"success\"}", "application/json");
  rec.status = 200;
  Finish(std::move(rec));
}

void Backend::Impl::Register(httplib::Server& server, const std::string& scheme) {
  for (const char* route : {kClientUpdateRoute, kAppDetailRoute, kRecallRoute, kInstallSourceRoute}) {
    const std::string r = route;
    // scheme and the route are captured by value; both servers get the same handlers, and records
    // tell them apart by scheme.
    server.Post(r, [this, scheme, r](const httplib::Request& req, httplib::Response& res) {
      HandleApi(scheme, r, req, res);
    });
  }
  server.Post(kUploadRoute, [this, scheme](const httplib::Request& req, httplib::Response& res) {
    HandleUpload(scheme, req, res);
  });
  // Control routes exist only on the plain HTTP server and only when enabled.
  if (owner->options_.control_routes && scheme == "http") {
    server.Post("/devbackend/faults", [this](const httplib::Request& req, httplib::Response& res) {
      try {
        nlohmann::json j = nlohmann::json::parse(req.body);
        // A single object is treated as a one-entry array. Any parse or field error, including the
        // step parser's invalid_argument, answers 400, and entries handled before the failing one
        // stay added.
        if (!j.is_array()) j = nlohmann::json::array({j});
        for (const auto& entry : j) {
          std::vector<FaultStep> steps;
          for (const auto& s : entry.at("steps")) steps.push_back(FaultStepFromJson(s));
          owner->faults_.Add(entry.at("route").get<std::string>(), steps);
        }
        res.set_content("{\"code\":0}", "application/json");
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(nlohmann::json{{"code", 400}, {"msg", e.what()}}.dump(), "application/json");
      }
    });
    server.Get("/devbackend/requests", [this](const httplib::Request&, httplib::Response& res) {
      nlohmann::json all = nlohmann::json::array();
      // Requests() returns a copy taken under the lock, so the dump runs without holding it.
      for (const auto& rec : owner->Requests()) all.push_back(rec.ToJson());
      res.set_content(all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      "application/json");
    });
    server.Post("/devbackend/reset", [this](const httplib::Request&, httplib::Response& res) {
      owner->faults_.Clear();
      owner->ClearRequests();
      res.set_content("{\"code\":0}", "application/json");
    });
  }
}

Backend::Backend(BackendOptions options) : options_(std::move(options)) {
  // An empty sign_key falls back to the built-in key.
  if (options_.sign_key.empty()) options_.sign_key = BuiltInSignKey();
}

Backend::~Backend() { Stop(); }

void Backend::Start() {
  // A second Start while running does nothing.
  if (impl_) return;
  impl_ = std::make_unique<Impl>();
  impl_->owner = this;
  impl_->components_base = options_.components_base_url;
  if (!options_.log_file.empty()) {
    // Opened for append, so records from earlier runs with the same log file are kept.
    impl_->log.open(options_.log_file, std::ios::app | std::ios::binary);
    if (!impl_->log) throw std::runtime_error("cannot open request log " + options_.log_file.string());
  }
  impl_->Register(impl_->http, "http");
  // Port 0 binds any free port and returns it; a fixed port is kept only if binding succeeds, and
  // otherwise -1 makes Start throw.
  http_port_ = options_.http_port == 0 ? impl_->http.bind_to_any_port(options_.host)
                                       : (impl_->http.bind_to_port(options_.host, options_.http_port)
                                              ? options_.http_port
                                              : -1);
  if (http_port_ <= 0) throw std::runtime_error("cannot bind the HTTP port");
  impl_->http_thread = std::thread([this] { impl_->http.listen_after_bind(); });

  if (options_.tls) {
    std::filesystem::path dir = options_.tls_dir;
    if (dir.empty()) dir = options_.data_dir / "tls";
    // Given certificates are used as they are; otherwise MakeTestCertificates makes them in
    // tls_dir, or in data_dir/tls when that is empty.
    certificates_ = options_.certificates ? *options_.certificates : MakeTestCertificates(dir);
    impl_->https = std::make_unique<httplib::SSLServer>(certificates_->cert_file.c_str(),
                                                        certificates_->key_file.c_str());
    if (!impl_->https->is_valid()) throw std::runtime_error("cannot set up the HTTPS server");
    impl_->Register(*impl_->https, "https");
    https_port_ = options_.https_port == 0
                      ? impl_->https->bind_to_any_port(options_.host)
                      : (impl_->https->bind_to_port(options_.host, options_.https_port)
                             ? options_.https_port
                             : -1);
    if (https_port_ <= 0) throw std::runtime_error("cannot bind the HTTPS port");
    impl_->https_thread = std::thread([this] { impl_->https->listen_after_bind(); });
  }
  // stop() only works on a running server: wait until both loops run.
  while (!impl_->http.is_running() || (impl_->https && !impl_->https->is_running())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Backend::Stop() {
  if (!impl_) return;
  {
    // stopping is set under the mutex that stalled faults wait on, then notify_all wakes them;
    // endless bodies also check it on each chunk.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->http.stop();
  if (impl_->https) impl_->https->stop();
  if (impl_->http_thread.joinable()) impl_->http_thread.join();
  if (impl_->https_thread.joinable()) impl_->https_thread.join();
  // Resetting impl_ drops the servers and records, so Requests() then returns nothing and a later
  // Start begins fresh.
  impl_.reset();
}

std::string Backend::http_base() const {
  return "http://" + options_.host + ":" + std::to_string(http_port_);
}

std::string Backend::https_base() const {
  // Empty when HTTPS is off or was never bound.
  if (https_port_ <= 0) return {};
  return "https://" + options_.host + ":" + std::to_string(https_port_);
}

std::vector<ApiRequestRecord> Backend::Requests() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<ApiRequestRecord> Backend::Requests(const std::string& path) const {
  std::vector<ApiRequestRecord> out;
  // Filters a copy of the records by path, which excludes the query string.
  for (auto& rec : Requests()) {
    if (rec.path == path) out.push_back(std::move(rec));
  }
  return out;
}

void Backend::ClearRequests() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

void Backend::SetComponentsBaseUrl(std::string url) {
  // The option is kept even before Start, which copies it into Impl; once running, the Impl copy
  // is updated under the lock.
  options_.components_base_url = url;
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  impl_->components_base = std::move(url);
}

}  // namespace devbackend
