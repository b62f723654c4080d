// Composes the device id once with the real machine's sources and records the outcome.
//   PN_DEVID_FOLDER  id-file folder name;  PN_DEVID_GUARD  guard mutex name;
//   PN_PROBE_OUT     record file (JSON: hex, composed, stored), written then renamed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/text/text.h"
#include "libs/device_id/device_id_core.h"

int main() {
  base::device_id::Settings settings;
  const char* folder = std::getenv("PN_DEVID_FOLDER");
  const char* guard = std::getenv("PN_DEVID_GUARD");
  settings.folder_name = platform::text::Utf8ToWide(folder ? folder : "probe");
  settings.guard_name = guard ? guard : "";
  base::device_id::Result r = base::device_id::ComposeDeviceId(settings);
  nlohmann::json rec = {{"hex", r.hex}, {"composed", r.composed}, {"stored", r.stored}};
  if (const char* out = std::getenv("PN_PROBE_OUT")) {
    std::string tmp = std::string(out) + ".tmp";
    std::ofstream(tmp) << rec.dump();
    std::filesystem::rename(tmp, out);
  }
  return 0;
}
