// Whole-file reads and writes for tests: what a test prepares on disk and what it reads back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// The file's bytes from `offset` on; empty when it cannot be read or is shorter.
std::string ReadFileFrom(const std::filesystem::path& path, std::size_t offset);
// The file's lines without their line breaks; none when it cannot be read.
std::vector<std::string> ReadLines(const std::filesystem::path& path);
// Replaces the file with `bytes`, creating its parent folders; false when it cannot be written.
bool WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace test_support
