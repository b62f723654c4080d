// The device identifier algorithm, shared by the installer's generator and the analytics
// SDK's own build: each passes its own id-file folder and guard name.
//
// The id is the MD5 of the MAC text, the disk identify texts and (for older files) the CPU
// brand; it is kept in an ini file "GlobalMgr.db" with digests of the three sources so that
// it survives the change of one source. Composition is serialised across processes by a
// named mutex: the kernel frees it when a composer dies, and waiting is bounded, so no
// process ever waits for ever.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hwid/hwid.h"

namespace base::device_id {

using Mac = std::array<uint8_t, 6>;
using Id = std::array<uint8_t, 16>;

// Used when no adapter yields an address.
inline constexpr Mac kPlaceholderMac = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};

struct DiskText {
  std::string serial, model, firmware;
};

// The hardware readers; MachineSources() reads this machine, tests substitute their own.
struct Sources {
  std::function<Mac()> mac;
  std::function<std::optional<DiskText>()> disk;
  std::function<std::string()> cpu_brand;  // empty: the processor reports none
};
Sources MachineSources();

struct Settings {
  std::wstring folder_name;  // id-file folder inside <roaming app data>\Morvane
  std::string guard_name;    // named mutex guarding composition ("Local\\...")
  std::chrono::milliseconds guard_wait{std::chrono::seconds(10)};
  Sources sources = MachineSources();
};

struct Result {
  Id id{};
  std::string hex;       // 32 lower-case hexadecimal characters
  bool composed = false;  // a new id was composed (the stored one was not kept)
  bool stored = false;    // the id file holds this id
};

// Reads the sources, keeps the stored id when the file still matches, else composes a new
// one and rewrites the file. Never fails: without a file the id is composed and not stored.
Result ComposeDeviceId(const Settings& settings);

// Windows path of the id file: <roaming app data>\Morvane\<folder>\GlobalMgr.db.
std::wstring IdFilePath(const std::wstring& folder_name);

// ---- Pieces of the algorithm ----

// 12 lower-case hexadecimal digits.
std::string MacToHexString(const Mac& mac);
// High byte then low byte of each word from `first` to `last`, trailing blanks removed.
std::string IdentifyWordsToString(const std::array<uint16_t, 256>& words, int first, int last);

// The adapter choice: ranked by media sub-type and bus; kPlaceholderMac when none yields an
// address.
Mac ChooseMacAddress(const std::vector<platform::hwid::NetworkAdapter>& adapters);
int RankAdapter(const platform::hwid::NetworkAdapter& adapter);

// Disk texts: ATA identify data first, then the device's own descriptor, drives 0 to 15.
std::optional<DiskText> ReadDiskText();

// The id file's values, read as the profile reader reads them: config1 to config4 at most 32
// characters each.
struct IdFile {
  std::string config1, config2, config3, config4;
  int config5 = 0;
};
IdFile ParseIdFile(std::string_view text);
std::string FormatIdFile(const Id& id, std::string_view mac_hash, std::string_view disk_hash,
                         std::string_view cpu_hash);

struct StoredIdDecision {
  bool accept = false;        // the stored id stays
  bool add_cpu = false;       // compose with the CPU brand
  std::optional<Id> stored;   // config1 parsed (when it is 32 hexadecimal digits and matched)
};
StoredIdDecision DecideOnStoredId(const IdFile& file, std::string_view mac_hash,
                                  std::string_view disk_hash, std::string_view cpu_hash,
                                  bool disk_available, bool cpu_available);

}  // namespace base::device_id
