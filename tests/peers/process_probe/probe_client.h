// Test-side helpers for pn_process_probe: where it is, and reading its record.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace probe {

inline std::filesystem::path ProbePath() { return PN_PROCESS_PROBE; }

// Copies the probe to dir/name (mode 0755), so tests choose the executable's file name.
inline std::filesystem::path CopyProbe(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  std::filesystem::path target = dir / name;
  std::filesystem::copy_file(ProbePath(), target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms(0755));
  return target;
}

// The probe's record once written (it renames the file into place), or nullopt after `wait`.
inline std::optional<nlohmann::json> ReadRecord(const std::filesystem::path& file,
                                                std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      return nlohmann::json::parse(ss.str());
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace probe
