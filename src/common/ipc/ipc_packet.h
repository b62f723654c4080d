// Process roles and message packets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ipc {

// A process role; its name is the name of the channel the process receives on.
enum ClientType : std::int32_t {
  kUnknown = 0,
  kAppStore = 10001,
  kPralEmulator = 10002,
  kPralService = 10003,
  kPralUpdate = 10004,
  kPralUninstall = 10005,
  kPralAssistant = 10006,
  kPralInstaller = 10008,
  kPralLauncher = 10009,
  kPralVirtualFileSystem = 10010,
  kPralInstallerDownloader = 10011,
  kPralWendleCrashNotifyHelper = 10013,
  kDAVoriHeadless = 10014,
  kUnnamed10015 = 10015,
  kPlaynookBridge = 10016,
  kPlaynookVm = 10017,
  kUnnamed10018 = 10018,
  kPralSetup = 10019,
  kPralZarureVur = 20001,
  kPralZudavoAssistant = 20002,
  kRazarezudiSdk = 30001,
  kPralAppstore = 40001,
  kPralUbekSdk = 50001,
  kPralBexaSdk = 60001,
  kPralNetbar = 70001,
};

// The role's channel name; "UNKNOWN" for 0, 10007 and every value outside the table.
std::string GetClientName(ClientType role);
inline std::string GetClientName(std::int32_t role) { return GetClientName(static_cast<ClientType>(role)); }

// Message id of a query packet.
inline constexpr std::int32_t kQueryMsgId = 9999;

struct IpcPacket {
  // An empty packet, as a receiver fills it.
  IpcPacket() = default;
  // A packet stamped for sending: elevation, send time, a new GUID, the own process id.
  IpcPacket(ClientType from, ClientType to, std::int32_t msg_id, nlohmann::json data, bool handle_self_ipc);

  ClientType from = kUnknown;
  ClientType to = kUnknown;
  std::int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac = true;
  std::optional<bool> handle_self_ipc = false;
  std::optional<std::uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<std::uint64_t> from_process_id = 0;
  std::optional<std::uint64_t> to_process_id = 0;
  std::optional<std::string> response_channel;
};

using IpcPacketPtr = std::shared_ptr<IpcPacket>;

// A packet from the process's own role (messaging context).
IpcPacketPtr MakePacket(ClientType to, std::int32_t msg_id, nlohmann::json data, bool handle_self_ipc);

nlohmann::json PacketToJson(const IpcPacket& packet);
// Fills `packet` (built empty) from `json`; throws base::JsonError for a missing key or a value
// of the wrong kind. Numbers out of the range of their field are refused, fractions are cut off.
void PacketFromJson(const nlohmann::json& json, IpcPacket& packet);

// Compact UTF-8 JSON text followed by one NUL; throws type_error on invalid UTF-8.
std::string PacketToWire(const IpcPacket& packet);
std::string JsonToWire(const nlohmann::json& json);
// The text up to the first NUL (or all of it).
std::string WireText(const char* data, std::size_t size);

// Microseconds since 1970-01-01 UTC.
std::uint64_t NowMicroseconds();
// A new GUID text: 36 upper-case characters.
std::string NewGuidText();
// Whether the process runs elevated (asked once).
bool ProcessElevated();

}  // namespace ipc
