// The SDK's device id: 16 bytes, computed at most once among the processes of the program
// and kept in Morvane\vintor\GlobalMgr.db.
#pragma once

#include <array>
#include <cstdint>

namespace Vintor {

std::array<uint8_t, 16> ComposeSdkDeviceId();

}  // namespace Vintor
