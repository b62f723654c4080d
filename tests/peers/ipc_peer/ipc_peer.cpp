// ipc_peer: a scriptable messaging peer for tests (and the fake store / SDK process built on it).
//
//   ipc_peer COMMAND ARGS... [COMMAND ARGS...]...
//
// Commands run in order:
//   log                                start the application log
//   join ROLE                          join messaging under ROLE
//   record FILE ID[,ID...]             record packets with these message ids, one JSON line each
//                                      (with the packet's send time: lines arrive in any order)
//   throw-on ID                        the handler of ID throws
//   slow-handler MS                    handlers sleep MS first
//   started-mark FILE                  handlers touch FILE when they start
//   answer QID JSON                    answer query QID with JSON
//   send ROLE MSGID JSON NS [COUNT]    send packets (NS: global, local or auto)
//   query ROLE QID JSON TIMEOUT NS FILE  run a query; append {"code","answer","elapsed_ms"} to FILE
//   garbage-responder ROLE NS SECONDS  answer every query on ROLE's channel with non-JSON text
//   post-waiters PREFIX INTERVAL_MS DURATION_MS
//                                      post the semaphore of every waiter "_waiter_<PREFIX>..." of the
//                                      machine once every INTERVAL_MS, for DURATION_MS
//   chan-recv NAME NS FILE COUNT TIMEOUT_MS [STALL_MS]
//                                      receive raw messages, check their pattern, append "SIZE ok|bad";
//                                      after the first message stall STALL_MS
//   chan-send NAME NS SIZE[,SIZE...] COUNT [INTERVAL_MS [TIMEOUT_MS]]
//                                      send raw pattern messages (TIMEOUT_MS: wait for space)
//   ring-reader NAME NS MS             read every page of NAME's ring in a loop for MS ms
//   die-at POINT [N]                   die (SIGKILL) the Nth time POINT is reached
//   stall-at POINT MS MARK [N]         the Nth time POINT is reached, touch MARK and sleep MS
//   sent-log FILE                      later chan-send commands append "SIZE sent|failed" to FILE
//   die                                die now (SIGKILL)
//   sleep MS | touch PATH | wait-file PATH [TIMEOUT_MS]
//   uninit                             leave messaging (statistics saved)
// At the end the peer leaves messaging when it joined and exits 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/ipc/ipc_query.h"
#include "src/common/ipc/shm_channel.h"
#include "src/common/ipc/shm_waiter.h"
#include "tests/peers/ipc_peer/pattern.h"

namespace {

using nlohmann::json;

std::mutex g_record_mutex;
std::atomic<int> g_slow_ms{0};
std::atomic<int> g_die_point{-1};
std::atomic<int> g_die_countdown{1};
std::atomic<int> g_stall_point{-1};
std::atomic<int> g_stall_countdown{1};
int g_stall_ms = 0;
std::string g_stall_mark;
std::string g_sent_log;
std::string g_started_mark;
bool g_joined = false;
bool g_uninit = false;

void AppendLine(const std::string& file, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

[[noreturn]] void DieNow() {
  platform::process::TerminateProcessById(platform::process::CurrentProcessId());
  std::abort();
}

void FaultHook(ipc::fault_point point) {
  if (static_cast<int>(point) == g_die_point.load() && g_die_countdown.fetch_sub(1) == 1) DieNow();
  if (static_cast<int>(point) == g_stall_point.load() && g_stall_countdown.fetch_sub(1) == 1) {
    std::ofstream(g_stall_mark) << "";
    std::this_thread::sleep_for(std::chrono::milliseconds(g_stall_ms));
  }
}

int PointByName(const std::string& name) {
  static const char* kNames[] = {"ring_claimed",   "chunk_acquired", "storage_locked",
                                 "init_locked",    "waiter_locked",  "condition_locked"};
  for (int i = 0; i < 6; ++i) {
    if (name == kNames[i]) return i;
  }
  std::cerr << "unknown fault point " << name << "\n";
  std::exit(2);
}

std::optional<bool> Namespace(const std::string& ns) {
  if (ns == "global") return true;
  if (ns == "local") return false;
  return std::nullopt;
}

std::vector<std::size_t> SizeList(const std::string& text) {
  std::vector<std::size_t> sizes;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) sizes.push_back(std::stoull(item));
  return sizes;
}

void ChanRecv(const std::string& name, bool global, const std::string& file, int count, int timeout_ms, int stall_ms) {
  ipc::shm_channel channel(name, global);
  if (!channel.connect(true)) {
    AppendLine(file, "connect failed");
    return;
  }
  AppendLine(file, "connected");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (int got = 0; got < count && std::chrono::steady_clock::now() < deadline;) {
    ipc::recv_buffer buffer = channel.recv(200);
    if (buffer.empty()) continue;
    ++got;
    bool ok = ipc_peer::CheckPattern(buffer.data(), buffer.size());
    AppendLine(file, std::to_string(buffer.size()) + (ok ? " ok" : " bad"));
    if (got == 1 && stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
  }
}

// A raw holder of a channel's ring that touches all of it as fast as it can.
void RingReader(const std::string& name, bool global, int ms) {
  shm::handle ring(("__QU_CONN__64__8__" + name).c_str(), ipc::kRingBytes, global);
  if (!ring.valid()) return;
  const auto* bytes = static_cast<const volatile unsigned char*>(ring.get());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t at = 0; at < ring.size(); at += 4096) (void)bytes[at];
  }
}

void ChanSend(const std::string& name, bool global, const std::vector<std::size_t>& sizes, int count, int interval_ms,
              int timeout_ms) {
  ipc::shm_channel channel(name, global);
  channel.connect(false);
  for (int i = 0; i < count; ++i) {
    for (std::size_t size : sizes) {
      std::vector<char> bytes = ipc_peer::MakePattern(size);
      const bool sent = channel.send(timeout_ms, bytes.data(), bytes.size());
      if (!sent) std::cerr << "send of " << size << " failed\n";
      if (!g_sent_log.empty()) AppendLine(g_sent_log, std::to_string(size) + (sent ? " sent" : " failed"));
    }
    if (interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
}

void GarbageResponder(ipc::ClientType role, bool global, int seconds) {
  ipc::shm_channel channel(ipc::GetClientName(role), global);
  channel.connect(true);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  while (std::chrono::steady_clock::now() < end) {
    ipc::recv_buffer buffer = channel.recv(200);
    if (buffer.empty()) continue;
    ipc::IpcPacket packet;
    try {
      ipc::PacketFromJson(json::parse(ipc::WireText(buffer.data(), buffer.size())), packet);
    } catch (const std::exception&) {
      continue;
    }
    if (!packet.response_channel) continue;
    threads.emplace_back([reply = *packet.response_channel, global = packet.uac.value_or(true), end] {
      ipc::shm_channel out(reply, global);
      out.connect(false);
      const char garbage[] = "{not json";
      while (std::chrono::steady_clock::now() < end) {
        out.send(0, garbage, sizeof(garbage));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  for (auto& t : threads) t.join();
}

// A process of the user that only maps waiters and keeps waking whoever waits on them.
void PostWaiters(const std::string& prefix, int interval_ms, int duration_ms) {
  const std::string object = "_waiter_" + prefix;
  std::map<std::pair<std::string, bool>, std::unique_ptr<shm::handle>> held;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  while (std::chrono::steady_clock::now() < end) {
    const std::vector<std::string> objects = platform::shm::ListMachineObjects();
    for (const bool global : {true, false}) {
      std::string native = platform::shm::NativeName("__IPC_SHM__" + object, global);
      native.erase(0, 1);  // listed without the leading '/'
      for (const std::string& name : objects) {
        if (name.rfind(native, 0) != 0) continue;
        const std::string waiter = object + name.substr(native.size());
        std::unique_ptr<shm::handle>& h = held[{waiter, global}];
        if (!h) {
          h = std::make_unique<shm::handle>();
          if (!h->acquire(waiter.c_str(), sizeof(ipc::waiter_block), global)) {
            h.reset();
            continue;
          }
        }
        auto* block = static_cast<ipc::waiter_block*>(h->get());
        if (std::atomic_ref<std::uint32_t>(block->init).load() != 0) platform::shm::SemaphorePost(block->sem, 1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ipc::set_fault_hook(&FaultHook);
  MultiInst::GetInstance().Init(L"Playnook");  // the product key that keeps the statistics
  auto& context = ipc::IpcContext::Instance();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    auto arg = [&](std::size_t k) -> const std::string& {
      if (i + k >= args.size()) {
        std::cerr << "missing arguments for " << cmd << "\n";
        std::exit(2);
      }
      return args[i + k];
    };
    auto optional_arg = [&](std::size_t k, const std::string& fallback) {
      if (i + k < args.size() && !args[i + k].empty() && std::isdigit(static_cast<unsigned char>(args[i + k][0]))) {
        return args[i + k];
      }
      return fallback;
    };
    if (cmd == "log") {
      AppLogger::GetInstance().Start("ipc_peer");
    } else if (cmd == "join") {
      context.Init(static_cast<ipc::ClientType>(std::stoi(arg(1))));
      g_joined = true;
      i += 1;
    } else if (cmd == "record") {
      std::string file = arg(1);
      for (std::size_t id : SizeList(arg(2))) {
        context.msg_handler().Register(static_cast<std::int32_t>(id), [file](ipc::IpcPacketPtr p) {
          if (!g_started_mark.empty()) std::ofstream(g_started_mark) << "";
          if (int ms = g_slow_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          // Handlers run on threads of their own: the send time tells the sender's order.
          json line = {{"from", p->from}, {"to", p->to}, {"msg_id", p->msg_id}, {"data", p->data},
                       {"from_process_id", p->from_process_id.value_or(0)},
                       {"send_time_us", p->send_time_us.value_or(0)}};
          AppendLine(file, line.dump());
          return true;
        });
      }
      i += 2;
    } else if (cmd == "throw-on") {
      context.msg_handler().Register(std::stoi(arg(1)), [](ipc::IpcPacketPtr) -> bool {
        throw std::runtime_error("peer handler fault");
      });
      i += 1;
    } else if (cmd == "slow-handler") {
      g_slow_ms = std::stoi(arg(1));
      i += 1;
    } else if (cmd == "answer") {
      json answer = json::parse(arg(2));
      context.query_responser().Register(std::stoi(arg(1)), [answer](const json&) { return answer; });
      i += 2;
    } else if (cmd == "send") {
      auto role = static_cast<ipc::ClientType>(std::stoi(arg(1)));
      int msg_id = std::stoi(arg(2));
      json data = json::parse(arg(3));
      auto ns = Namespace(arg(4));
      int count = std::stoi(optional_arg(5, "1"));
      i += (optional_arg(5, "").empty() ? 4 : 5);
      for (int n = 0; n < count; ++n) {
        json payload = data;
        if (count > 1) payload = {{"n", n}, {"data", data}};
        if (!ipc::SendPacket(ipc::MakePacket(role, msg_id, payload, false), ns)) std::cerr << "send failed\n";
      }
    } else if (cmd == "query") {
      auto role = static_cast<ipc::ClientType>(std::stoi(arg(1)));
      int qid = std::stoi(arg(2));
      json data = json::parse(arg(3));
      std::int64_t timeout = std::stoll(arg(4));
      auto ns = Namespace(arg(5));
      std::string file = arg(6);
      i += 6;
      auto start = std::chrono::steady_clock::now();
      ipc::IpcQueryResult r = ipc::IpcQuerier::QuerySync(role, qid, data, timeout, ns);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      AppendLine(file, json{{"code", r.code}, {"answer", r.answer}, {"elapsed_ms", ms}}.dump());
    } else if (cmd == "garbage-responder") {
      GarbageResponder(static_cast<ipc::ClientType>(std::stoi(arg(1))), Namespace(arg(2)).value_or(true),
                       std::stoi(arg(3)));
      i += 3;
    } else if (cmd == "post-waiters") {
      PostWaiters(arg(1), std::stoi(arg(2)), std::stoi(arg(3)));
      i += 3;
    } else if (cmd == "chan-recv") {
      int stall = std::stoi(optional_arg(6, "0"));
      ChanRecv(arg(1), Namespace(arg(2)).value_or(true), arg(3), std::stoi(arg(4)), std::stoi(arg(5)), stall);
      i += (optional_arg(6, "").empty() ? 5 : 6);
    } else if (cmd == "ring-reader") {
      RingReader(arg(1), Namespace(arg(2)).value_or(true), std::stoi(arg(3)));
      i += 3;
    } else if (cmd == "chan-send") {
      int interval = std::stoi(optional_arg(5, "0"));
      int timeout = std::stoi(optional_arg(6, "0"));
      ChanSend(arg(1), Namespace(arg(2)).value_or(true), SizeList(arg(3)), std::stoi(arg(4)), interval, timeout);
      i += (optional_arg(5, "").empty() ? 4 : optional_arg(6, "").empty() ? 5 : 6);
    } else if (cmd == "die-at") {
      g_die_point = PointByName(arg(1));
      g_die_countdown = std::stoi(optional_arg(2, "1"));
      i += (optional_arg(2, "").empty() ? 1 : 2);
    } else if (cmd == "stall-at") {
      g_stall_ms = std::stoi(arg(2));
      g_stall_mark = arg(3);
      g_stall_countdown = std::stoi(optional_arg(4, "1"));
      g_stall_point = PointByName(arg(1));
      i += (optional_arg(4, "").empty() ? 3 : 4);
    } else if (cmd == "started-mark") {
      g_started_mark = arg(1);
      i += 1;
    } else if (cmd == "sent-log") {
      g_sent_log = arg(1);
      i += 1;
    } else if (cmd == "die") {
      DieNow();
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg(1))));
      i += 1;
    } else if (cmd == "touch") {
      std::ofstream(arg(1)) << "";
      i += 1;
    } else if (cmd == "wait-file") {
      int timeout = std::stoi(optional_arg(2, "60000"));
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
      while (!std::filesystem::exists(arg(1)) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      i += (optional_arg(2, "").empty() ? 1 : 2);
    } else if (cmd == "uninit") {
      context.Uninit(true);
      g_uninit = true;
    } else {
      std::cerr << "unknown command " << cmd << "\n";
      return 2;
    }
  }
  if (g_joined && !g_uninit) context.Uninit(true);
  ipc::release_process_objects();
  if (AppLogger::GetInstance().IsRunning()) AppLogger::GetInstance().Stop();
  return 0;
}
