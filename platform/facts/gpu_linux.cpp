#include "platform/facts/gpu.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <utility>

#include "platform/facts/host_text.h"
#include "platform/host/host_files.h"

namespace fs = std::filesystem;

namespace platform::facts {
namespace {

using internal::TrimBlanks;

// The number of a card's name ("card12" -> 12); nullopt for connectors and anything else.
std::optional<unsigned> CardNumber(std::string_view name) {
  if (name.size() <= 4 || !name.starts_with("card")) return std::nullopt;
  name.remove_prefix(4);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned number = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

// The cards in number order, at most kMaxGpuDevices of them, among the first kMaxEntries
// entries of the folder (each card has a few connectors and a render node beside it).
constexpr size_t kMaxEntries = 4096;
std::vector<std::pair<unsigned, std::string>> Cards() {
  std::vector<std::pair<unsigned, std::string>> cards;
  std::error_code ec;
  size_t seen = 0;
  for (auto it = fs::directory_iterator(host::HostPath("/sys/class/drm"), ec);
       !ec && it != fs::directory_iterator() && seen < kMaxEntries; it.increment(ec), ++seen) {
    std::string name = it->path().filename().string();
    if (auto number = CardNumber(name)) cards.emplace_back(*number, std::move(name));
  }
  std::sort(cards.begin(), cards.end());
  if (cards.size() > kMaxGpuDevices) cards.resize(kMaxGpuDevices);
  return cards;
}

// The name of the driver bound to a device: the last part of its "driver" link.
std::string DriverName(const std::string& device) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(host::HostPath(device + "driver"), ec);
  if (ec) return {};
  std::string name = target.filename().string();
  return name == "." || name == ".." ? std::string() : name;
}

}  // namespace

std::optional<std::uint16_t> ParsePciId(std::string_view text) {
  text = TrimBlanks(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uint16_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

std::vector<GpuDevice> ListGpuDevices() {
  std::vector<GpuDevice> devices;
  for (auto& [number, card] : Cards()) {
    const std::string device = "/sys/class/drm/" + card + "/device/";
    GpuDevice d;
    d.card = card;
    auto vendor = internal::ReadFirstLine(device + "vendor");
    auto id = internal::ReadFirstLine(device + "device");
    auto vendor_id = vendor ? ParsePciId(*vendor) : std::nullopt;
    auto device_id = id ? ParsePciId(*id) : std::nullopt;
    if (vendor_id && device_id) {
      d.vendor_id = vendor_id;
      d.device_id = device_id;
    }
    d.driver = DriverName(device);
    if (!d.driver.empty()) {
      if (auto version = internal::ReadFirstLine("/sys/module/" + d.driver + "/version")) {
        d.driver_version = std::string(TrimBlanks(*version));
      }
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace platform::facts
