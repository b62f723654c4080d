/*
 * Runs the installer under test against helper processes and reads back what they recorded. The
 * constructor runs the caller's `prepare` step, starts the devbackend, reads its ports from
 * ports.json and only then starts the SDK peer. Every program is started through Start(), which
 * takes a fresh snapshot of Env(), so AddEnv, AddDrive, StartNotificationService and
 * UseUnreachableCollector only affect programs started after them. Results come from the
 * JSON-lines files the peers and the collector write in the work folder, from the devbackend's
 * HTTP control routes, from the installer's log and from the analytics SQLite databases under the
 * machine root. The destructor writes the "stop" file that the peers wait on, then ends whatever
 * still runs.
 */
#include "tests/e2e/e2e_harness.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/text/text.h"
#include "src/common/base/registry_util.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/wait_for.h"
#include "tools/devbackend/components/component_set.h"

namespace e2e {
namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Patience;
using test_support::ReadFile;
using test_support::WaitFor;

namespace {

// Reads the whole file and parses one JSON value per line. Blank lines are skipped, and a line
// that does not parse (for example one cut off mid-write) is dropped instead of failing the read.
std::vector<json> ReadJsonLines(const fs::path& path) {
  std::vector<json> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      out.push_back(json::parse(line));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// libcurl write callback: appends the chunk to the std::string given as CURLOPT_WRITEDATA. It
// returns the full byte count because any other count makes curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One blocking request to a devbackend control route. Any curl transfer error throws with the URL;
// otherwise the response body is returned.
std::string Http(const std::string& method, const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // An empty POSTFIELDS makes the POST carry an empty body rather than none.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // CURLOPT_TIMEOUT_MS takes a long; the 10 s limit is stretched by Patience like every other wait
  // here.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(Patience(std::chrono::seconds(10)).count()));
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error("devbackend control request failed: " + url);
  return body;
}

}  // namespace

void MakeDataFolder(const fs::path& dir, const DataOptions& options) {
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(DEVBACKEND_DATA)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), dir / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  auto component_plans = devbackend::DefaultComponentPlans("5.1.2.0");
  // Every component's setup gets the same exit code; the filler bytes and setup delay go to the
  // first plan only.
  for (auto& s : component_plans) s.setup_exit_code = options.setup_exit_code;
  component_plans[0].filler_bytes = options.emulator_filler_bytes;
  component_plans[0].setup_sleep_ms = options.emulator_setup_sleep_ms;
  auto built = devbackend::BuildComponents(dir / "components", PRODUCT_PEERS_DIR, component_plans);
  json answer = devbackend::ClientUpdateAnswer(built, "{{components_base}}", "5.1.2.0", "exp-7");
  if (options.wrong_md5) {
    // With wrong_md5, every listed component's md5 is replaced by 32 '0' characters.
    for (auto& c : answer["data"]["components"]) c["md5"] = std::string(32, '0');
  }
  std::ofstream(dir / "client_update.json") << answer.dump(2);
}

// Both maps are function statics shared by the whole test process, so `options` is only used the
// first time a name is asked for. For example, DataFolder("good") followed by DataFolder("good",
// {.wrong_md5 = true}) returns the same folder, still without the wrong md5s.
const fs::path& DataFolder(const std::string& name, const DataOptions& options) {
  static test_support::TempDir dir;
  static std::map<std::string, fs::path> built;
  auto it = built.find(name);
  if (it == built.end()) {
    MakeDataFolder(dir.path() / name, options);
    it = built.emplace(name, dir.path() / name).first;
  }
  return it->second;
}

// `prepare` runs before any program starts, so files or mounts it creates are in place when the
// devbackend and the peers start.
Harness::Harness(const fs::path& data, const json& faults, const std::function<void()>& prepare,
                 const std::vector<std::string>& backend_args) {
  if (prepare) prepare();
  std::vector<std::string> args = {"--data", data.string(), "--components", (data / "components").string(),
                                   "--collector-port", "0", "--collector-key",
                                   std::string(TEST_KEYS_DIR) + "/analytics_test_private.pem",
                                   "--collector-events", (work() / "events.jsonl").string(),
                                   "--ports-file", (work() / "ports.json").string()};
  // Extra backend arguments are appended after the fixed ones.
  args.insert(args.end(), backend_args.begin(), backend_args.end());
  // A fault list is passed only when it is non-empty; the file is written into the work folder
  // first.
  if (!faults.empty()) {
    std::ofstream(work() / "faults.json") << faults.dump();
    args.push_back("--faults");
    args.push_back((work() / "faults.json").string());
  }
  // The backend's own environment still carries ports 0 for the API base and the collector,
  // because the real ports are only known from ports.json afterwards.
  backend_ = Start(DEVBACKEND_PATH, args);
  // Only the file's existence is awaited; if it is still missing once the patience runs out, the
  // constructor throws.
  if (!WaitFor([&] { return fs::exists(work() / "ports.json"); }, Patience(std::chrono::seconds(20)))) {
    throw std::runtime_error("devbackend did not start");
  }
  json ports = json::parse(ReadFile(work() / "ports.json"));
  http_port_ = ports.at("http_port");
  // A ports file without collector_port leaves the collector port at 0.
  collector_port_ = ports.value("collector_port", 0);

  // Started after the ports are read, so the SDK peer's environment names the real backend and
  // collector ports. It records messages 80001 and 80005 to sdk.jsonl and touches sdk.ready once
  // it has joined.
  sdk_ = Start(IPC_PEER_PATH, {"join", "20001", "record", (work() / "sdk.jsonl").string(), "80001,80005", "touch",
                               (work() / "sdk.ready").string(), "wait-file", (work() / "stop").string(), "600000"});
  if (!WaitFor([&] { return fs::exists(work() / "sdk.ready"); }, Patience(std::chrono::seconds(20)))) {
    throw std::runtime_error("sdk peer did not start");
  }
}

// Writing "stop" first lets the SDK peer and the store exit on their own. Each gets 5 s (scaled by
// Patience) before it is terminated; 259 is the Wait result that RunInstaller also treats as
// "still running".
Harness::~Harness() {
  std::ofstream(work() / "stop") << "";
  for (auto* p : {&sdk_, &store_}) {
    if (*p && (*p)->Wait(Patience(std::chrono::seconds(5))) == 259) (*p)->Terminate(1);
  }
  // The bus and the notification service do not watch the stop file, so they are terminated
  // straight away.
  for (auto* p : {&notifications_, &bus_}) {
    if (*p) {
      (*p)->Terminate(0);
      (*p)->Wait(Patience(std::chrono::seconds(5)));
    }
  }
  // Senders get a shorter 2 s wait, and the backend is ended last.
  for (auto& p : senders_) {
    if (p.Wait(Patience(std::chrono::seconds(2))) == 259) p.Terminate(1);
  }
  if (backend_) {
    backend_->Terminate(0);
    backend_->Wait(Patience(std::chrono::seconds(5)));
  }
}

// Same pattern as the SDK peer: joins as 40001, records messages 10003 and 10011, and signals
// readiness through store.ready.
void Harness::StartStore() {
  store_ = Start(FAKE_STORE_PATH, {"join", "40001", "record", (work() / "store.jsonl").string(), "10003,10011", "touch",
                                   (work() / "store.ready").string(), "wait-file", (work() / "stop").string(),
                                   "600000"});
  if (!WaitFor([&] { return fs::exists(work() / "store.ready"); }, Patience(std::chrono::seconds(20)))) {
    throw std::runtime_error("store peer did not start");
  }
}

// Returns false without starting anything when dbus-daemon is absent.
bool Harness::StartNotificationService() {
  const fs::path daemon = "/usr/bin/dbus-daemon";
  if (!fs::exists(daemon)) return false;
  const fs::path socket = work() / "session_bus";
  bus_ = Start(daemon.string(), {"--session", "--nofork", "--address=unix:path=" + socket.string()});
  if (!WaitFor([&] { return fs::exists(socket); }, Patience(std::chrono::seconds(20)))) {
    throw std::runtime_error("session bus did not start");
  }
  // Added before the notification server starts, so that server and every later program use the
  // private bus.
  extra_env_.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.string());
  notifications_ = Start(NOTIFICATION_SERVER_PATH,
                         {(work() / "toasts.jsonl").string(), (work() / "notifications.ready").string()});
  if (!WaitFor([&] { return fs::exists(work() / "notifications.ready"); }, Patience(std::chrono::seconds(20)))) {
    throw std::runtime_error("notification service did not start");
  }
  return true;
}

// For example, AddDrive(L'D', root / "drive_d") makes Env() give
// PLAYNOOK_DRIVES=C=<root>/drive_c;D=<root>/drive_d.
void Harness::AddDrive(wchar_t letter, const fs::path& folder) {
  drives_ += ";" + platform::text::WideToUtf8(std::wstring(1, letter)) + "=" + folder.string();
}

// Copies the installer and the `beside` files into work/bin, overwriting earlier copies. Later
// StartInstaller and RunInstaller calls then run the copy.
void Harness::RunFromCopyWith(const std::vector<fs::path>& beside) {
  const fs::path bin = work() / "bin";
  fs::create_directories(bin);
  fs::copy_file(INSTALLER_PATH, bin / fs::path(INSTALLER_PATH).filename(), fs::copy_options::overwrite_existing);
  for (const auto& file : beside) fs::copy_file(file, bin / file.filename(), fs::copy_options::overwrite_existing);
  installer_ = bin / fs::path(INSTALLER_PATH).filename();
}

// The ipc_peer waits up to 120 s (scaled by Patience) for `cue`, then sends once. Its process is
// kept in senders_ so the destructor ends it.
void Harness::SendOnCue(int to, int msg_id, const json& data, const fs::path& cue) {
  const std::string patience = test_support::PatienceMs(std::chrono::seconds(120));
  senders_.push_back(Start(IPC_PEER_PATH, {"wait-file", cue.string(), patience, "send", std::to_string(to),
                                           std::to_string(msg_id), data.dump(), "global"}));
}

// Changes only collector_port_; programs already running keep the old endpoint.
void Harness::UseUnreachableCollector() { collector_port_ = test_support::ClosedPort(); }

void Harness::StartPeer(const std::vector<std::string>& args) { senders_.push_back(Start(IPC_PEER_PATH, args)); }

std::vector<std::string> Harness::Env() const {
  // One drive: with C: and D: on the same file system the disk choice would follow whichever
  // has more free bytes at that moment, which other processes change.
  std::vector<std::string> env = {
      "PLAYNOOK_MACHINE=" + machine().string(), "PLAYNOOK_DRIVES=C=" + (machine() / "drive_c").string() + drives_,
      "PLAYNOOK_API_BASE=http://127.0.0.1:" + std::to_string(http_port_),
      "PLAYNOOK_ANALYTICS_ENDPOINT=127.0.0.1:" + std::to_string(collector_port_),
      "PLAYNOOK_ANALYTICS_RSA_PUBLIC_KEY_FILE=" + std::string(TEST_KEYS_DIR) + "/analytics_test_public.pem"};
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  return env;
}

// Arguments and the program path are converted from UTF-8 to wide strings. Throws when the child
// cannot be started.
platform::process::Process Harness::Start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::wstring> wargs;
  for (const auto& a : args) wargs.push_back(platform::text::Utf8ToWide(a));
  platform::process::StartOptions options;
  options.extra_env = Env();
  auto result = test_support::StartChild(platform::text::Utf8ToWide(program), wargs, options);
  if (!result.process) throw std::runtime_error("cannot start " + program);
  return std::move(*result.process);
}

platform::process::Process Harness::StartInstaller(const std::vector<std::string>& args) {
  return Start(installer_.string(), args);
}

// Polls every 10 ms and returns the exit code as soon as Wait answers anything other than 259.
// `watch` runs after each poll that finds the installer still running. On the deadline the
// installer is terminated with code 1, given up to 5 s to go, and -1 is returned.
int Harness::RunInstaller(const std::function<void(platform::process::Process&)>& watch, std::chrono::seconds timeout,
                          const std::vector<std::string>& args) {
  platform::process::Process p = StartInstaller(args);
  const auto end = std::chrono::steady_clock::now() + Patience(timeout);
  while (std::chrono::steady_clock::now() < end) {
    const uint32_t code = p.Wait(std::chrono::milliseconds(10));
    if (code != 259) return static_cast<int>(code);
    if (watch) watch(p);
  }
  p.Terminate(1);
  p.Wait(Patience(std::chrono::seconds(5)));
  return -1;
}

// Each record of /devbackend/requests contributes its "target"; a record without one contributes
// "".
std::vector<std::string> Harness::BackendPaths() {
  std::vector<std::string> out;
  for (const auto& r : json::parse(Http("GET", "http://127.0.0.1:" + std::to_string(http_port_) + "/devbackend/requests"))) {
    out.push_back(r.value("target", ""));
  }
  return out;
}

void Harness::ResetBackend() { Http("POST", "http://127.0.0.1:" + std::to_string(http_port_) + "/devbackend/reset"); }

std::vector<json> Harness::SdkPackets() const { return ReadJsonLines(work() / "sdk.jsonl"); }
std::vector<json> Harness::StorePackets() const { return ReadJsonLines(work() / "store.jsonl"); }

// Packets without send_time_us sort as 0. stable_sort keeps equal times in recorded order. A
// "data" value held as a JSON string is parsed once more, and a missing status gives "".
std::vector<std::string> Harness::StatusWords() const {
  std::vector<std::string> out;
  // In the order they were sent: the peer records them as its handler threads get to them.
  std::vector<json> packets = SdkPackets();
  std::stable_sort(packets.begin(), packets.end(), [](const json& a, const json& b) {
    return a.value("send_time_us", uint64_t{0}) < b.value("send_time_us", uint64_t{0});
  });
  for (const auto& p : packets) {
    if (p.value("msg_id", 0) != 80001) continue;
    json data = p.contains("data") ? p["data"] : json();
    if (data.is_string()) data = json::parse(data.get<std::string>());
    out.push_back(data.value("status", ""));
  }
  return out;
}

namespace {

// The events in the analytics SDK's request databases under `root` (files zr_<key>_0e.db), as
// {"event", "time", "params", "kept": true}. A database that cannot be read (yet) gives none.
std::vector<json> StoredEvents(const fs::path& root) {
  std::vector<json> out;
  std::error_code error;
  // A filesystem error stops the walk and keeps what was found so far. The length check comes
  // before compare(): for a name of 3 to 5 characters, size() - 6 would wrap around and compare
  // would throw.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("zr_", 0) != 0 || name.size() < 9 || name.compare(name.size() - 6, 6, "_0e.db") != 0) continue;
    try {
      // Rows read before a SQLite exception stay in `out`; the exception only ends that one
      // database.
      SQLite::Database db(it->path().string(), SQLite::OPEN_READONLY);
      SQLite::Statement rows(db, "SELECT event_code, event_time, event_content FROM vintor_events ORDER BY id");
      while (rows.executeStep()) {
        // A non-throwing parse: text that is not JSON, or JSON that is not an object, drops the
        // row.
        json params = json::parse(rows.getColumn(2).getString(), nullptr, false);
        if (!params.is_object()) continue;
        out.push_back({{"event", rows.getColumn(0).getString()},
                       {"time", rows.getColumn(1).getInt64()},
                       {"params", std::move(params)},
                       {"kept", true}});
      }
    } catch (const SQLite::Exception&) {
    }
  }
  return out;
}

}  // namespace

std::vector<json> Harness::Events() const { return ReadJsonLines(work() / "events.jsonl"); }

// `delivered` starts with the collector's log_ids, and insert().second also drops stored
// duplicates. For example, delivered {a, b} with stored rows a, c, c gives a single c.
std::vector<json> Harness::KeptEvents() const {
  std::set<std::string> delivered;
  for (const json& e : Events()) delivered.insert(e["params"].value("log_id", ""));
  std::vector<json> kept;
  for (json& e : StoredEvents(machine())) {
    if (delivered.insert(e["params"].value("log_id", "")).second) kept.push_back(std::move(e));
  }
  return kept;
}

// A pair matches when the event's params hold an equal value; a missing key is compared as null.
// The first match in arrival order wins.
std::optional<json> Harness::WaitForEvent(const std::string& name, const json& params,
                                          std::chrono::milliseconds timeout) const {
  std::optional<json> found;
  const auto look = [&](const std::vector<json>& events) {
    for (const auto& e : events) {
      if (e.value("event", "") != name) continue;
      bool all = true;
      for (const auto& [key, value] : params.items()) all = all && e["params"].value(key, json()) == value;
      if (all) {
        found = e;
        return true;
      }
    }
    return false;
  };
  // KeptEvents is consulted only once, after the collector's events have not matched within the
  // patience.
  if (WaitFor([&] { return look(Events()); }, Patience(timeout))) return found;
  look(KeptEvents());
  return found;
}

std::vector<json> Harness::Toasts() const { return ReadJsonLines(work() / "toasts.jsonl"); }

// `path` is matched as a substring of the target, so "/v3/x" also selects "/v3/x_more". A body
// that does not parse is kept as a discarded value, so the count still follows the requests.
std::vector<json> Harness::RequestBodies(const std::string& path) {
  std::vector<json> out;
  for (const auto& r : json::parse(Http("GET", "http://127.0.0.1:" + std::to_string(http_port_) + "/devbackend/requests"))) {
    if (r.value("target", "").find(path) == std::string::npos) continue;
    out.push_back(json::parse(r.value("body", ""), nullptr, false));
  }
  return out;
}

fs::path Harness::Native(const std::wstring& windows_path) const {
  return platform::machine::ToNativePath(windows_path);
}

// Returns the first cobblet_install.log found anywhere under the machine root, or "" if there is
// none.
std::string Harness::Log() const {
  for (const auto& e : fs::recursive_directory_iterator(machine())) {
    if (e.path().filename() == "cobblet_install.log") return ReadFile(e.path());
  }
  return {};
}

// Built from the roaming AppData folder that GetKnownFolder gives with `false`, then turned into a
// host path.
fs::path StoreUiBackup(const Harness& h) {
  return h.Native(platform::machine::GetKnownFolder(platform::machine::KnownFolder::kRoamingAppData, false) +
                  L"\\Morvane\\Playnook\\cobblet.bak");
}

// The backup is copied before the module is removed. The request log is reset so BackendPaths
// shows only the next run, and the store is started last so it is listening for that run.
void InstallReduced(Harness& h, bool keep_backup) {
  ASSERT_EQ(h.RunInstaller(), 0) << h.Log();
  const fs::path module = h.Native(kStoreUiModule);
  ASSERT_TRUE(fs::exists(module)) << "a full install has the store module";
  if (keep_backup) {
    fs::create_directories(StoreUiBackup(h).parent_path());
    fs::copy_file(module, StoreUiBackup(h), fs::copy_options::overwrite_existing);
  }
  fs::remove(module);
  base::RegDeleteKeyTree(base::kHkeyLocalMachine,
                         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Playnook");
  h.ResetBackend();
  h.StartStore();
}

// Keeps the recorded order of the store's 10011 packets.
std::vector<json> ShowRequests(const Harness& h) {
  std::vector<json> shows;
  for (const json& p : h.StorePackets()) {
    if (p.value("msg_id", 0) == 10011) shows.push_back(p);
  }
  return shows;
}

}  // namespace e2e
