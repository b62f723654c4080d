/*
 * Reads and replaces whole files for tests with standard streams; failures come back as empty
 * results or false.
 */
#include "tests/support/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace test_support {

std::string ReadFile(const std::filesystem::path& path) { return ReadFileFrom(path, 0); }

std::string ReadFileFrom(const std::filesystem::path& path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Offset 0 skips the seek; an offset at or past the end leaves nothing to read, so the result is
  // empty.
  if (offset != 0 && !in.seekg(static_cast<std::streamoff>(offset))) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  // An error here is ignored: the open below then fails, and the flush returns false.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace test_support
