/*
 * Serialises the installer's state to JSON and sends it as message 80005 to the role
 * kPralZarureVur, once through each of the two SendPacket modes.
 */
#include "src/tool/installer_state.h"

#include "src/common/base/app_logger.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/ipc/ipc_packet.h"

void to_json(nlohmann::json& j, const InstallerState& state) {
  j = nlohmann::json::object();
  j["state"] = state.state;
  j["product_id"] = state.product_id;
  // The hwnd key is left out entirely when no window handle was given.
  if (state.hwnd) j["hwnd"] = *state.hwnd;
}

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd) {
  APP_LOG("send state:{}", state);
  const nlohmann::json payload = InstallerState{state, product_id, hwnd};
  auto packet = ipc::MakePacket(ipc::kPralZarureVur, 80005, payload.dump(), true);
  // The second send runs even when the first succeeded, so the state reaches a receiver in either
  // mode.
  if (!ipc::SendPacket(packet, true)) APP_LOG("send ipc to pckivosdk failed. is uac mode:true");
  if (!ipc::SendPacket(packet, false)) APP_LOG("send ipc to pckivosdk uac failed.is uac mode:false");
}
