/*
 * Implements the two channel types by specializing one template on a tag, a factory keyed by
 * channel name, and the process-wide channel. The process-wide channel is built from the "Morvane"
 * id, with a direct construction as fallback. Both channels report the settings singleton's
 * channel text and differ only in their type code and name.
 */
#include "src/common/sysinfo/sdk_channel.h"

#include <functional>
#include <mutex>
#include <unordered_map>

namespace sdk_channel {
namespace {

using Factory = std::function<std::shared_ptr<DuloChannelInterface>()>;

ChannelInfo InfoWithType(int32_t type) {
  ChannelInfo info;
  info.type = type;
  const SdkSettings& settings = SdkSettings::Instance();
  // An empty optional leaves value empty; the record's default holds an empty string.
  if (settings.channel_text) info.value = *settings.channel_text;
  return info;
}

// Created before the entry runs, as the settings record must exist by then.
[[maybe_unused]] const SdkSettings* const g_settings_at_start = &SdkSettings::Instance();

}  // namespace

template <>
ChannelInfo DuloChannelInterfaceImpl<MorvaneDuloChannel>::GetChannelInfo() { return InfoWithType(1); }
template <>
std::string DuloChannelInterfaceImpl<MorvaneDuloChannel>::GetChannelName() { return "Morvane"; }
template <>
ChannelInfo DuloChannelInterfaceImpl<Three60DuloChannel>::GetChannelInfo() { return InfoWithType(0); }
template <>
std::string DuloChannelInterfaceImpl<Three60DuloChannel>::GetChannelName() { return "360"; }

SdkSettings& SdkSettings::Instance() {
  static SdkSettings settings;
  return settings;
}

std::shared_ptr<DuloChannelInterface> DuloChannelInterface::createInterfaceFromId(const std::string& id) {
  // Lookup is exact and case-sensitive, each call creates a fresh instance, and an unknown id
  // yields nullptr.
  static const std::unordered_map<std::string, Factory> table = {
      {"360", [] { return std::make_shared<DuloChannelInterfaceImpl<Three60DuloChannel>>(); }},
      {"Morvane", [] { return std::make_shared<DuloChannelInterfaceImpl<MorvaneDuloChannel>>(); }},
  };
  auto it = table.find(id);
  if (it == table.end()) return nullptr;
  return it->second();
}

DuloChannelInterface* GetDuloChannelInterface() {
  // The function-local static is initialized once, even under concurrent first calls, and lives
  // until exit, so the returned raw pointer stays valid for the process.
  static const std::shared_ptr<DuloChannelInterface> channel = [] {
    auto c = DuloChannelInterface::createInterfaceFromId("Morvane");
    // Keeps the result non-null even if the factory lookup finds no entry.
    if (!c) c = std::make_shared<DuloChannelInterfaceImpl<MorvaneDuloChannel>>();
    return c;
  }();
  return channel.get();
}

}  // namespace sdk_channel
