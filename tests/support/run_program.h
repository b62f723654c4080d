// Runs a program found on PATH with an argument vector (no shell) and waits for it.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The program's exit code; -1 when it could not be started or did not exit normally. Its
// output goes to /dev/null unless `output` is given (stdout and stderr together).
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace test_support
