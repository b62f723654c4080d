// The sales channel the installer belongs to, for the device-id bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sdk_channel {

struct ChannelInfo {
  int32_t type = 0;   // 1 "Morvane", 0 "360"
  std::string value;  // the settings record's channel text
};

struct DuloChannelInterface {
  virtual ChannelInfo GetChannelInfo() = 0;
  virtual std::string GetChannelName() = 0;

  // A new implementation for a channel id; empty for an id not in the factory table.
  static std::shared_ptr<DuloChannelInterface> createInterfaceFromId(const std::string& id);

 protected:
  ~DuloChannelInterface() = default;  // owned by shared pointers of the concrete type
};

struct MorvaneDuloChannel {};
struct Three60DuloChannel {};

template <typename Tag>
struct DuloChannelInterfaceImpl final : DuloChannelInterface {
  ChannelInfo GetChannelInfo() override;
  std::string GetChannelName() override;
};

// The channel settings record. Only channel_text is read; the rest keeps its defaults.
struct SdkSettings {
  uint64_t value1 = 0;
  std::optional<std::string> text2 = std::string();
  std::string text3;
  std::optional<std::string> text4, text5, text6;
  std::optional<std::string> text7 = std::string();
  std::optional<std::string> text8;
  std::optional<nlohmann::json> json9 = nlohmann::json();
  std::optional<int32_t> int10;
  std::optional<int32_t> int11 = 0;
  std::optional<int32_t> int12 = 1;
  std::optional<int32_t> int13 = 0;
  std::optional<bool> flag14 = false, flag15 = false, flag16 = false;
  std::optional<int32_t> int17 = 0;
  std::optional<std::string> channel_text = std::string();
  std::optional<std::vector<uint64_t>> list19, list20;
  std::optional<bool> flag21 = false, flag22 = false;
  std::optional<bool> flag23 = true;
  std::optional<int32_t> int24 = 1;
  std::optional<int32_t> int25 = 1000;
  std::optional<bool> flag26 = false;
  std::optional<int32_t> int27 = 0;
  std::string text28;
  int32_t int29 = 0;

  static SdkSettings& Instance();
};

// The process-wide channel interface ("Morvane"); never null.
DuloChannelInterface* GetDuloChannelInterface();

}  // namespace sdk_channel
