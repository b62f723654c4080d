// The installer's device identifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/device_id/device_id_core.h"

namespace base::pral_guid {

// The generator; all work is done by the functions below.
class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator() = default;
};

// The id as 32 lower-case hexadecimal characters; composed at most once per process (and
// kept in %APPDATA%\Morvane\DeskUpdate\GlobalMgr.db across processes). Never fails.
std::string GetDeviceGuid();

// The installer's settings of the shared algorithm.
device_id::Settings InstallerSettings();

struct Md5TextResult {
  uint8_t digest[16];
  std::string hex;  // lower case
};
Md5TextResult Md5Text(std::string_view text);

}  // namespace base::pral_guid
