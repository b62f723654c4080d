/*
 * Runs all registered tests with the log-capture environment installed first.
 */
#include <gtest/gtest.h>

#include "tests/src/log_capture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new test_log::Environment());
  return RUN_ALL_TESTS();
}
