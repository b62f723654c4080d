// The firmware's description of the machine (SMBIOS, as the kernel shows it in
// /sys/class/dmi/id), read under the host root.
#pragma once

#include <optional>
#include <string>

namespace platform::facts {

enum class DmiField {
  kBoardVendor,   // board_vendor
  kBoardName,     // board_name
  kSystemVendor,  // sys_vendor
};

// The field's text as the kernel writes it, without the final line break; nullopt when the
// firmware does not give it.
std::optional<std::string> DmiValue(DmiField field);

}  // namespace platform::facts
