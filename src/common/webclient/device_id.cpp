#include "src/common/webclient/device_id.h"

#include <fstream>
#include <sstream>

#include "src/common/webclient/md5.h"

namespace web_client {

// Interim source until the foundation's device identifier is wired in: the MD5 of the
// machine id, lower-cased.
std::string DeviceGuid() {
  static const std::string* guid = [] {
    std::ifstream in("/etc/machine-id");
    std::stringstream text;
    text << in.rdbuf();
    std::string hex = Md5Hex(text.str());
    for (char& c : hex) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return new std::string(hex);
  }();
  return *guid;
}

}  // namespace web_client
