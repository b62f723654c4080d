// How long a test waits for what real programs and peers do: a child to end, a window to come up,
// an event to reach the collector, a line to reach a log. A sanitizer build runs every program
// several times slower, and so does a loaded machine, while what the test checks stays the same:
// these waits are the test's own patience, never a time-out of the product that a test asserts.
#pragma once

#include <chrono>
#include <string>

namespace test_support {

// The factor every such wait is widened by: the build's (3 under ThreadSanitizer, 2 under
// AddressSanitizer, 1 otherwise; PN_TEST_SLOWDOWN in the top CMakeLists.txt, which widens ctest's
// time limit of each test by it too) times PN_TEST_PATIENCE from the environment (a number from
// 1 to 100, for a loaded machine; read once, anything else is ignored with a line on stderr).
double PatienceFactor();

// `wait` widened by PatienceFactor(): the bound of a test's wait on real programs and peers.
std::chrono::milliseconds Patience(std::chrono::milliseconds wait);
// Patience(wait) as a count of milliseconds in text: the bound a peer program is given on its
// command line (its "wait-file FILE MS" and the like).
std::string PatienceMs(std::chrono::milliseconds wait);
std::wstring PatienceMsW(std::chrono::milliseconds wait);

}  // namespace test_support
