/*
 * Marks, in a machine-wide registry value, which known sales-channel codes this product has seen,
 * one bit per code.
 */
#include "src/common/sqlite/oem_counter.h"

#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"

namespace oem {

OemCounter::OemCounter() : channels_{{"kivo", 1}, {"ubek", 2}, {"bexa", 4}, {"ruvuvevi", 8}} {}

OemCounter& OemCounter::GetInstance() {
  static auto* counter = new OemCounter;
  return *counter;
}

void AddOemCounterBit(OemCounter& counter, std::string_view channel_code) {
  if (counter.done) return;
  // done is set before the lookup, so a counter's first call, even with an unknown code, is its
  // only one. With 1 stored and code "ubek", 1|2 gives 3 and is written; with 3 stored the write
  // is skipped.
  counter.done = true;
  auto it = counter.channels().find(std::string(channel_code));
  if (it == counter.channels().end()) return;
  const std::wstring key = MultiInst::GetInstance().GetRegistryKey(kComponentMain);
  const std::uint64_t old_value = base::RegReadQword(base::kHkeyLocalMachine, key, L"OemCounter", 0);
  const std::uint64_t new_value = old_value | it->second;
  if (new_value == old_value) return;
  base::RegWriteQword(base::kHkeyLocalMachine, key, L"OemCounter", new_value);
}

}  // namespace oem
