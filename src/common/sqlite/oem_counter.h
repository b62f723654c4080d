// The OEM counter: one bit per sales-channel code in HKLM "OemCounter" under the product key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace oem {

class OemCounter {
 public:
  OemCounter();
  // The process-wide counter.
  static OemCounter& GetInstance();

  const std::map<std::string, std::uint64_t>& channels() const { return channels_; }
  bool done = false;

 private:
  std::map<std::string, std::uint64_t> channels_;
};

// Once per counter: ORs the code's bit into OemCounter; unknown codes change nothing.
void AddOemCounterBit(OemCounter& counter, std::string_view channel_code);

}  // namespace oem
