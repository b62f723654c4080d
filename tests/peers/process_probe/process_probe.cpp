// A child for process and named-mutex tests. Driven by its environment:
//   PN_PROBE_OUT=<file>     write a JSON record: argv (without argv[0]), cwd, uid, gid, and
//                           the mutex outcome; written to a temporary name, then renamed.
//   PN_PROBE_MUTEX=<name>   create that named mutex first ("created", "exists", "error"); a
//                           mutex it made it owns, one that existed it keeps a handle to.
//   PN_PROBE_WAIT_MS=<n>    then wait up to n ms to own it ("wait": "acquired", "abandoned",
//                           "timeout", "error").
//   PN_PROBE_RELEASE=1      then give ownership up again (keeping the handle).
//   PN_PROBE_POLL=<name>    instead of sleeping, look whether that mutex exists, over and over,
//                           for PN_PROBE_SLEEP_MS (after the record is written).
//   PN_PROBE_SLEEP_MS=<n>   then sleep n milliseconds (holding the mutex).
//   PN_PROBE_EXIT=<n>       exit code.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/sync/named_mutex.h"

int main(int argc, char** argv) {
  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  std::error_code ec;
  record["cwd"] = std::filesystem::current_path(ec).string();
  record["uid"] = getuid();
  record["gid"] = getgid();

  std::unique_ptr<platform::sync::NamedMutex> held;
  if (const char* name = std::getenv("PN_PROBE_MUTEX")) {
    auto result = platform::sync::NamedMutex::Create(name);
    switch (result.status) {
      case platform::sync::NamedMutex::Status::kCreated: record["mutex"] = "created"; break;
      case platform::sync::NamedMutex::Status::kAlreadyExists: record["mutex"] = "exists"; break;
      default: record["mutex"] = "error"; break;
    }
    held = std::move(result.mutex);
  }
  if (const char* ms = std::getenv("PN_PROBE_WAIT_MS"); ms && held) {
    switch (held->Wait(std::chrono::milliseconds(std::atoi(ms)))) {
      case platform::sync::NamedMutex::WaitResult::kAcquired: record["wait"] = "acquired"; break;
      case platform::sync::NamedMutex::WaitResult::kAbandoned: record["wait"] = "abandoned"; break;
      case platform::sync::NamedMutex::WaitResult::kTimeout: record["wait"] = "timeout"; break;
      default: record["wait"] = "error"; break;
    }
  }
  if (const char* release = std::getenv("PN_PROBE_RELEASE"); release && held && std::string(release) == "1") {
    held->Release();
  }
  if (const char* out = std::getenv("PN_PROBE_OUT")) {
    std::string tmp = std::string(out) + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::filesystem::rename(tmp, out, ec);
  }
  const char* sleep_ms = std::getenv("PN_PROBE_SLEEP_MS");
  if (const char* poll = std::getenv("PN_PROBE_POLL")) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep_ms ? std::atoi(sleep_ms) : 0);
    while (std::chrono::steady_clock::now() < end) platform::sync::NamedMutex::IsHeld(poll);
  } else if (sleep_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep_ms)));
  }
  const char* code = std::getenv("PN_PROBE_EXIT");
  return code ? std::atoi(code) : 0;
}
