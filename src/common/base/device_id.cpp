/*
 * Gives the installer's device identifier, computed once per process from fixed settings, and an
 * MD5 digest of a text with its lowercase hex.
 */
#include "src/common/base/device_id.h"

#include <cstring>
#include <mutex>

#include "libs/md5/md5.h"

namespace base::pral_guid {

device_id::Settings InstallerSettings() {
  device_id::Settings s;
  s.folder_name = L"DeskUpdate";
  s.guard_name = "Local\\.VXGuid";
  return s;
}

std::string GetDeviceGuid() {
  static std::once_flag once;
  static std::string* id = nullptr;  // never destroyed: threads may ask until exit
  // call_once makes concurrent first callers wait for one computation, and every caller gets a
  // copy of the same text.
  std::call_once(once, [] {
    CSeqIDGenerator generator;
    id = new std::string(device_id::ComposeDeviceId(InstallerSettings()).hex);
  });
  return *id;
}

Md5TextResult Md5Text(std::string_view text) {
  Md5TextResult out{};
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, text.data(), static_cast<uint32_t>(text.size()));
  Md5Final(&ctx, out.digest);
  std::string upper = HexEncode(out.digest, 16);
  // Lowercases only A to F, since the hex text holds only digits and those letters.
  for (char& c : upper) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  out.hex = upper;
  return out;
}

}  // namespace base::pral_guid
