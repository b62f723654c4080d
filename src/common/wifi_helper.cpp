/*
 * Finds the SSID of a connected Wi-Fi interface. WifiSsid opens a WLAN client, through the test
 * opener when one is set, then lists the interfaces and asks each connected one for its SSID. The
 * client is returned inside the result, so it lives as long as the caller keeps it.
 */
#include "src/common/wifi_helper.h"

#include <atomic>
#include <mutex>

#include "platform/text/text.h"
#include "src/common/base/app_logger.h"

namespace {

std::mutex g_opener_mu;
WlanOpener g_opener;  // guarded by g_opener_mu

std::unique_ptr<platform::wlan::Client> Open(uint32_t* error) {
  {
    std::lock_guard<std::mutex> lock(g_opener_mu);
    // The opener is called while the lock is held, so a concurrent SetWlanOpenerForTesting waits
    // until the call returns.
    if (g_opener) return g_opener(error);
  }
  return platform::wlan::OpenClient(error);
}

// A missing WLAN service is logged once per process.
std::atomic<bool>& OpenFailureLogged() {
  static std::atomic<bool> logged{false};
  return logged;
}

}  // namespace

void ResetWifiLogForTesting() { OpenFailureLogged() = false; }

WifiQuery WifiSsid() {
  WifiQuery query;
  uint32_t error = 0;
  query.client = Open(&error);
  if (!query.client) {
    // exchange returns the previous value, so only the first failure since start or since the last
    // reset is logged.
    if (!OpenFailureLogged().exchange(true)) APP_LOG("WlanOpenHandle failed with error: {}", error);
    return query;
  }
  std::vector<platform::wlan::Interface> interfaces;
  if (uint32_t r = query.client->EnumInterfaces(&interfaces); r != 0) {
    APP_LOG("WlanEnumInterfaces failed with error: {}", r);
    return query;
  }
  for (const auto& iface : interfaces) {
    if (!iface.connected) continue;
    std::string bytes;
    if (uint32_t r = query.client->QueryCurrentSsid(iface, &bytes); r != 0) {
      APP_LOG("WlanQueryInterface failed with error: {}", r);
      continue;
    }
    // Each connected interface overwrites ssid, so when two are connected the later one in the
    // list wins. The raw bytes are capped at 32 before the conversion.
    if (bytes.size() > 32) bytes.resize(32);
    query.ssid = platform::text::WideToUtf8(platform::text::Utf8ToWide(bytes));
  }
  return query;
}

std::string GetWifiSsidText() { return WifiSsid().ssid; }

void SetWlanOpenerForTesting(WlanOpener opener) {
  std::lock_guard<std::mutex> lock(g_opener_mu);
  g_opener = std::move(opener);
}
