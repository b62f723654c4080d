// The device identifier sent in the signed headers (32 lower-case hexadecimal characters).
#pragma once

#include <string>

namespace web_client {

std::string DeviceGuid();

}  // namespace web_client
