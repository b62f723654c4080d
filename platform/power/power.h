// The system power status (GetSystemPowerStatus), from the host's power supplies.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::power {

inline constexpr uint8_t kAcOffline = 0;
inline constexpr uint8_t kAcOnline = 1;
inline constexpr uint8_t kUnknownByte = 255;
inline constexpr uint8_t kBatteryFlagNoBattery = 128;
inline constexpr uint32_t kUnknownTime = 0xFFFFFFFF;

struct SystemPowerStatus {
  uint8_t ac_line_status = kUnknownByte;
  uint8_t battery_flag = kUnknownByte;
  uint8_t battery_life_percent = kUnknownByte;
  uint8_t system_status_flag = 0;  // battery saver
  uint32_t battery_life_time = kUnknownTime;
  uint32_t battery_full_life_time = kUnknownTime;
};

// nullopt when the host has no power-supply class to ask.
std::optional<SystemPowerStatus> GetSystemPowerStatus();

}  // namespace platform::power
