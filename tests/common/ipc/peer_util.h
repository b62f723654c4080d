// Starting ipc_peer processes and reading what they recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/text/text.h"

namespace ipc_test {

inline platform::Process StartPeer(const std::vector<std::string>& args) {
  std::vector<std::wstring> wide;
  for (const auto& a : args) wide.push_back(platform::text::Utf8ToWide(a));
  auto started = platform::StartProcessArgv(std::filesystem::path(IPC_PEER_PATH).wstring(), wide);
  if (!started.process) ADD_FAILURE() << "ipc_peer did not start: " << started.error;
  return std::move(*started.process);
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the file has at least n lines.
inline std::vector<std::string> WaitLines(const std::filesystem::path& file, std::size_t n,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<std::string> lines;
  WaitFor([&] { return (lines = ReadLines(file)).size() >= n; }, timeout);
  return lines;
}

}  // namespace ipc_test
