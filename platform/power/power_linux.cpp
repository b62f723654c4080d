/*
 * Builds a Windows-style power status from the host's power-supply class. Each entry's "type"
 * decides how it counts. Mains entries only set the AC state, while present batteries add to
 * summed capacity, energy and power readings. Those sums then give the average percentage and
 * remaining times.
 */
#include "platform/power/power.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/host_files.h"

namespace fs = std::filesystem;

namespace platform::power {
namespace {

std::string Value(const std::string& supply, const char* name) {
  auto line = host::ReadHostLine("/sys/class/power_supply/" + supply + "/" + name);
  // An unreadable attribute reads as empty, which Number turns into nullopt.
  return line ? *line : std::string();
}

std::optional<uint64_t> Number(const std::string& supply, const char* name) {
  std::string v = Value(supply, name);
  if (v.empty()) return std::nullopt;
  try {
    // stoull accepts leading blanks and stops at the first non-digit; text with no number at all
    // throws and gives nullopt.
    return std::stoull(v);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<SystemPowerStatus> GetSystemPowerStatus() {
  std::error_code ec;
  fs::path dir = host::HostPath("/sys/class/power_supply");
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<std::string> supplies;
  // An iteration error ends the list quietly. Sorting only fixes the visiting order, since the
  // results are sums and flags.
  for (const auto& e : fs::directory_iterator(dir, ec)) supplies.push_back(e.path().filename().string());
  std::sort(supplies.begin(), supplies.end());

  SystemPowerStatus st;
  bool any_mains = false, mains_online = false, has_battery = false, discharging = false;
  uint64_t energy_now = 0, energy_full = 0, power_now = 0, capacity_sum = 0, batteries = 0;
  for (const auto& s : supplies) {
    std::string type = Value(s, "type");
    if (type == "Mains") {
      any_mains = true;
      if (Number(s, "online").value_or(0) == 1) mains_online = true;
    } else if (type == "Battery") {
      // A battery without a "present" attribute counts as present.
      if (Number(s, "present").value_or(1) == 0) continue;
      has_battery = true;
      ++batteries;
      // An unreadable capacity counts as 100, and any value is capped at 100.
      capacity_sum += std::min<uint64_t>(Number(s, "capacity").value_or(100), 100);
      if (Value(s, "status") == "Discharging") discharging = true;
      // Each battery falls back from energy_* to charge_* attributes on its own, so batteries may
      // mix the two scales.
      energy_now += Number(s, "energy_now").value_or(Number(s, "charge_now").value_or(0));
      energy_full += Number(s, "energy_full").value_or(Number(s, "charge_full").value_or(0));
      power_now += Number(s, "power_now").value_or(Number(s, "current_now").value_or(0));
    }
  }
  // A mains entry decides the AC state. Without one, a battery that is not discharging counts as
  // AC online. With neither, the state stays unknown.
  if (any_mains) st.ac_line_status = mains_online ? kAcOnline : kAcOffline;
  else if (has_battery) st.ac_line_status = discharging ? kAcOffline : kAcOnline;
  if (!has_battery) {
    st.battery_flag = kBatteryFlagNoBattery;
    return st;
  }
  st.battery_flag = 0;
  // Plain average of the batteries, e.g. 80 and 60 give 70.
  st.battery_life_percent = static_cast<uint8_t>(capacity_sum / batteries);
  if (power_now > 0) {
    // Seconds are energy times 3600 over power. Example: energy_now 30,000,000 and power_now
    // 10,000,000 give 10800 s. The remaining time is set only while discharging; the full time is
    // set whenever power is known.
    if (discharging) st.battery_life_time = static_cast<uint32_t>(energy_now * 3600 / power_now);
    st.battery_full_life_time = static_cast<uint32_t>(energy_full * 3600 / power_now);
  }
  return st;
}

}  // namespace platform::power
