// A loopback port nobody listens on.
#pragma once

namespace test_support {

// A loopback port that was free a moment ago and has no listener: connections to it are refused.
// Throws std::runtime_error when no port can be had.
int ClosedPort();

}  // namespace test_support
