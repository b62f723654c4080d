/*
 * Defines the wire form of a packet. It is a JSON object with required from, to, msg_id and data,
 * plus optional fields written only when set, dumped compactly and ended by a NUL byte. The file
 * also maps role numbers to channel names. It supplies the clock, GUID and elevation values that a
 * new packet is stamped with.
 */
#include "src/common/ipc/ipc_packet.h"

#include <chrono>
#include <map>

#include "platform/process/process.h"
#include "src/common/base/guid.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/security_util.h"

namespace ipc {
namespace {

using nlohmann::json;

// 0, 10007 and any unlisted number give "UNKNOWN", which callers treat as having no channel. The
// map is never freed, so it outlives static destruction.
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

}  // namespace

std::string GetClientName(ClientType role) {
  const auto& names = ClientNames();
  auto it = names.find(static_cast<std::int32_t>(role));
  return it == names.end() ? "UNKNOWN" : it->second;
}

std::uint64_t NowMicroseconds() {
  // Wall-clock microseconds since the epoch, so a receiver compares them with its own clock, and a
  // clock change shifts the result.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string NewGuidText() { return base::NewGuidString(); }

bool ProcessElevated() {
  // Read once per process and cached.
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
  from_process_id = platform::process::CurrentProcessId();
  // 0 addresses any process of the target role, which Filtered accepts.
  to_process_id = 0;
}

// Unset optionals are left out. to_process_id 0 is still written, since the optional holds a
// value.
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

// Fields absent from the JSON leave the packet's optionals as they were, so the packet passed in
// should be freshly built, as the receive loop's is.
void PacketFromJson(const json& j, IpcPacket& p) {
  using base::JsonBool;
  using base::JsonNumber;
  using base::JsonOptional;
  using base::JsonRequired;
  using base::JsonString;
  base::JsonObject(j, "packet");
  p.from = static_cast<ClientType>(JsonNumber<std::int32_t>(JsonRequired(j, "from"), "from"));
  p.to = static_cast<ClientType>(JsonNumber<std::int32_t>(JsonRequired(j, "to"), "to"));
  p.msg_id = JsonNumber<std::int32_t>(JsonRequired(j, "msg_id"), "msg_id");
  p.data = JsonRequired(j, "data");
  if (const json* v = JsonOptional(j, "uac")) p.uac = JsonBool(*v, "uac");
  if (const json* v = JsonOptional(j, "handle_self_ipc")) p.handle_self_ipc = JsonBool(*v, "handle_self_ipc");
  if (const json* v = JsonOptional(j, "send_time_us")) p.send_time_us = JsonNumber<std::uint64_t>(*v, "send_time_us");
  if (const json* v = JsonOptional(j, "unique_id")) p.unique_id = JsonString(*v, "unique_id");
  if (const json* v = JsonOptional(j, "from_process_id")) {
    p.from_process_id = JsonNumber<std::uint64_t>(*v, "from_process_id");
  }
  if (const json* v = JsonOptional(j, "to_process_id")) {
    p.to_process_id = JsonNumber<std::uint64_t>(*v, "to_process_id");
  }
  if (const json* v = JsonOptional(j, "response_channel")) p.response_channel = JsonString(*v, "response_channel");
}

std::string JsonToWire(const json& j) {
  // With the strict handler, nlohmann's dump throws on invalid UTF-8 in strings. The trailing NUL
  // lets a receiver cut the text at the first NUL.
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::strict);
  text.push_back('\0');
  return text;
}

std::string PacketToWire(const IpcPacket& packet) { return JsonToWire(PacketToJson(packet)); }

// Stops at the first NUL, or at size when there is none. Bytes after the NUL are ignored.
std::string WireText(const char* data, std::size_t size) {
  std::size_t n = 0;
  while (n < size && data[n] != '\0') ++n;
  return std::string(data, n);
}

}  // namespace ipc
