/*
 * Maps each DMI field to its sysfs file, reads at most one page of it under the host root, and
 * drops one trailing line break.
 */
#include "platform/facts/firmware.h"

#include "platform/host/host_files.h"

namespace platform::facts {
namespace {

constexpr size_t kDmiBound = 4096;  // a sysfs attribute is at most one page

const char* FileOf(DmiField field) {
  switch (field) {
    case DmiField::kBoardVendor: return "/sys/class/dmi/id/board_vendor";
    case DmiField::kBoardName: return "/sys/class/dmi/id/board_name";
    case DmiField::kSystemVendor: return "/sys/class/dmi/id/sys_vendor";
  }
  return "";
}

}  // namespace

std::optional<std::string> DmiValue(DmiField field) {
  auto text = host::ReadHostFile(FileOf(field), kDmiBound);
  // Only one break is removed, so "Acme\n" becomes "Acme"; an empty file stays an empty string
  // rather than nullopt.
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

}  // namespace platform::facts
