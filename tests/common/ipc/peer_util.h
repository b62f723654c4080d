// Starting ipc_peer processes and reading what they recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/wait_for.h"

namespace ipc_test {

// Converts the UTF-8 arguments to wide strings and starts the ipc_peer binary named by
// IPC_PEER_PATH. A failed start is recorded with ADD_FAILURE together with the error text from
// StartChild.
inline platform::process::Process StartPeer(const std::vector<std::string>& args) {
  std::vector<std::wstring> wide;
  for (const auto& a : args) wide.push_back(platform::text::Utf8ToWide(a));
  auto started = test_support::StartChild(std::filesystem::path(IPC_PEER_PATH).wstring(), wide);
  if (!started.process) ADD_FAILURE() << "ipc_peer did not start: " << started.error;
  return std::move(*started.process);
}

// Waits until the file has at least n lines (a peer's record).
inline std::vector<std::string> WaitLines(const std::filesystem::path& file, std::size_t n,
                                          std::chrono::milliseconds timeout = test_support::Patience(
                                              std::chrono::seconds(10))) {
  std::vector<std::string> lines;
  // The lambda reassigns lines on every poll, so after a time-out the caller gets the last read,
  // which may hold fewer than n lines. Callers check the size themselves.
  test_support::WaitFor([&] { return (lines = test_support::ReadLines(file)).size() >= n; }, timeout);
  return lines;
}

}  // namespace ipc_test
