// Wireless interfaces and their current connection (the WLAN client API), over nl80211.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::wlan {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorServiceNotActive = 1062;  // no nl80211 on this machine
inline constexpr uint32_t kErrorInvalidState = 5023;

struct Interface {
  uint32_t index = 0;
  std::string name;
  bool connected = false;
};

class Client {
 public:
  virtual ~Client() = default;
  // Wireless interfaces in kernel order.
  virtual uint32_t EnumInterfaces(std::vector<Interface>* out) = 0;
  // Raw SSID bytes of the interface's current connection (at most 32).
  virtual uint32_t QueryCurrentSsid(const Interface& iface, std::string* ssid) = 0;
};

// Opens a client (WlanOpenHandle); null with `error` set when no WLAN service answers.
std::unique_ptr<Client> OpenClient(uint32_t* error);

}  // namespace platform::wlan
