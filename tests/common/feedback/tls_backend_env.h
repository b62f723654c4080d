// A test binary's main for the diagnosis upload: one local backend serving HTTPS with a test CA,
// which is the API base and the trusted CA of the process, a private machine root and the
// process-wide log. The environment seams are read once, so they are set before any test runs.
#pragma once

#include <filesystem>
#include <string>

#include "tools/devbackend/api/backend.h"

namespace feedback_test {

devbackend::Backend& SharedBackend();
// Stops the backend (its port is then closed) and starts a new one on the same port with the
// same certificates.
void StopBackend();
void RestartBackend();
// Runs every test of the binary.
int RunAllTests(int argc, char** argv);

}  // namespace feedback_test
