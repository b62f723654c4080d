// Network name (SSID) of the machine's Wi-Fi connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/wlan/wlan.h"

// Result of one WLAN query; owns the client for the duration of the call.
struct WifiQuery {
  std::string ssid;  // UTF-8, empty when not connected or unavailable
  std::unique_ptr<platform::wlan::Client> client;
};

WifiQuery WifiSsid();
// Lets the next failure to open the WLAN service be logged again (tests).
void ResetWifiLogForTesting();

// The report parameter getter: the SSID text.
std::string GetWifiSsidText();

// Tests: replace how the WLAN client is opened (nullptr restores the real one).
using WlanOpener = std::function<std::unique_ptr<platform::wlan::Client>(uint32_t* error)>;
void SetWlanOpenerForTesting(WlanOpener opener);
