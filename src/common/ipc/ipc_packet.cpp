#include "src/common/ipc/ipc_packet.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "platform/process/process.h"
#include "src/common/base/guid.h"
#include "src/common/base/security_util.h"

namespace ipc {
namespace {

using nlohmann::json;

const std::map<std::int32_t, std::string>& ClientNames() {
  static const auto* names = new std::map<std::int32_t, std::string>{
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "PralEmulator"},
      {10003, "PralService"},
      {10004, "PralUpdate"},
      {10005, "PralUninstall"},
      {10006, "PralAssistant"},
      {10007, "UNKNOWN"},
      {10008, "PralInstaller"},
      {10009, "PralLauncher"},
      {10010, "PralVirtualFileSystem"},
      {10011, "PralInstallerDownloader"},
      {10013, "PralWendleCrashNotifyHelper"},
      {10014, "DAVoriHeadless"},
      {10016, "PlaynookBridge"},
      {10017, "PlaynookVm"},
      {10019, "PralSetup"},
      {20001, "PralZarureVur"},
      {20002, "PralZudavoAssistant"},
      {30001, "RazarezudiSdk"},
      {40001, "PralAppstore"},
      {50001, "PralUbekSdk"},
      {60001, "PralBexaSdk"},
      {70001, "PralNetbar"},
  };
  return *names;
}

[[noreturn]] void OutOfRange(const json& j, const char* key) {
  throw json::out_of_range::create(406, std::string("number of \"") + key + "\" out of range", &j);
}

std::int32_t ReadInt32(const json& object, const char* key) {
  const json& v = object.at(key);
  if (!v.is_number()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a number", &v);
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) OutOfRange(v, key);
      return static_cast<std::int32_t>(u);
    }
    auto s = v.get<std::int64_t>();
    if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max()) {
      OutOfRange(v, key);
    }
    return static_cast<std::int32_t>(s);
  }
  double d = std::trunc(v.get<double>());
  if (!std::isfinite(d) || d < -2147483648.0 || d > 2147483647.0) OutOfRange(v, key);
  return static_cast<std::int32_t>(d);
}

std::uint64_t ReadUint64(const json& v, const char* key) {
  if (!v.is_number()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a number", &v);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < 0) OutOfRange(v, key);
    return static_cast<std::uint64_t>(s);
  }
  double d = std::trunc(v.get<double>());
  if (!std::isfinite(d) || d < 0.0 || d >= 18446744073709551616.0) OutOfRange(v, key);
  return static_cast<std::uint64_t>(d);
}

bool ReadBool(const json& v, const char* key) {
  if (!v.is_boolean()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a boolean", &v);
  return v.get<bool>();
}

std::string ReadString(const json& v, const char* key) {
  if (!v.is_string()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a string", &v);
  return v.get<std::string>();
}

}  // namespace

std::string GetClientName(ClientType role) {
  const auto& names = ClientNames();
  auto it = names.find(static_cast<std::int32_t>(role));
  return it == names.end() ? "UNKNOWN" : it->second;
}

std::uint64_t NowMicroseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string NewGuidText() { return base::NewGuidString(); }

bool ProcessElevated() {
  static const bool elevated = base::IsProcessElevated();
  return elevated;
}

IpcPacket::IpcPacket(ClientType from_role, ClientType to_role, std::int32_t id, nlohmann::json payload,
                     bool self)
    : from(from_role), to(to_role), msg_id(id), data(std::move(payload)) {
  handle_self_ipc = self;
  uac = ProcessElevated();
  send_time_us = NowMicroseconds();
  unique_id = NewGuidText();
  from_process_id = platform::CurrentProcessId();
  to_process_id = 0;
}

json PacketToJson(const IpcPacket& p) {
  json j = json::object();
  j["from"] = static_cast<std::int32_t>(p.from);
  j["to"] = static_cast<std::int32_t>(p.to);
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
  return j;
}

void PacketFromJson(const json& j, IpcPacket& p) {
  if (!j.is_object()) throw json::type_error::create(302, "packet is not an object", &j);
  p.from = static_cast<ClientType>(ReadInt32(j, "from"));
  p.to = static_cast<ClientType>(ReadInt32(j, "to"));
  p.msg_id = ReadInt32(j, "msg_id");
  p.data = j.at("data");
  if (auto it = j.find("uac"); it != j.end()) p.uac = ReadBool(*it, "uac");
  if (auto it = j.find("handle_self_ipc"); it != j.end()) p.handle_self_ipc = ReadBool(*it, "handle_self_ipc");
  if (auto it = j.find("send_time_us"); it != j.end()) p.send_time_us = ReadUint64(*it, "send_time_us");
  if (auto it = j.find("unique_id"); it != j.end()) p.unique_id = ReadString(*it, "unique_id");
  if (auto it = j.find("from_process_id"); it != j.end()) p.from_process_id = ReadUint64(*it, "from_process_id");
  if (auto it = j.find("to_process_id"); it != j.end()) p.to_process_id = ReadUint64(*it, "to_process_id");
  if (auto it = j.find("response_channel"); it != j.end()) p.response_channel = ReadString(*it, "response_channel");
}

std::string JsonToWire(const json& j) {
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::strict);
  text.push_back('\0');
  return text;
}

std::string PacketToWire(const IpcPacket& packet) { return JsonToWire(PacketToJson(packet)); }

std::string WireText(const char* data, std::size_t size) {
  std::size_t n = 0;
  while (n < size && data[n] != '\0') ++n;
  return std::string(data, n);
}

}  // namespace ipc
