/*
 * Scales test waits by one factor, the build's slowdown times an optional environment setting,
 * computed once per process.
 */
#include "tests/support/patience.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#ifndef PN_TEST_SLOWDOWN
#error "PN_TEST_SLOWDOWN comes from the top CMakeLists.txt"
#endif

namespace test_support {
namespace {

double EnvironmentFactor() {
  const char* text = std::getenv("PN_TEST_PATIENCE");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  // The whole text must parse as a finite number from 1 to 100; "2x" or "0.5" is reported and
  // treated as 1.
  if (*end != '\0' || !std::isfinite(factor) || factor < 1 || factor > 100) {
    std::fprintf(stderr, "PN_TEST_PATIENCE=%s is not a number from 1 to 100: ignored\n", text);
    return 1;
  }
  return factor;
}

}  // namespace

double PatienceFactor() {
  static const double factor = PN_TEST_SLOWDOWN * EnvironmentFactor();
  return factor;
}

std::chrono::milliseconds Patience(std::chrono::milliseconds wait) {
  // Rounded to the nearest millisecond: at a factor of 1.5, 333 ms gives 499.5 and so 500 ms.
  return std::chrono::milliseconds(std::llround(static_cast<double>(wait.count()) * PatienceFactor()));
}

std::string PatienceMs(std::chrono::milliseconds wait) { return std::to_string(Patience(wait).count()); }
std::wstring PatienceMsW(std::chrono::milliseconds wait) { return std::to_wstring(Patience(wait).count()); }

}  // namespace test_support
