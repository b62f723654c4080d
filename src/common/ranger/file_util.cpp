#include "src/common/ranger/file_util.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/machine/machine.h"
#include "platform/text/ascii.h"
#include "platform/text/base64.h"

namespace ranger {

namespace fs = std::filesystem;

bool CheckTargetFilePath(const std::string& path, std::string& full_path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("\"*:<>?\\|") != std::string::npos) return false;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return false;
  fs::path normal = absolute.lexically_normal();
  if (!normal.has_filename()) return false;
  full_path = normal.string();
  return true;
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return true;
  std::error_code ec;
  return platform::machine::CreateFolders(fs::path(path), ec);
}

std::string GetDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void RemoveIfSymlink(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(fs::path(path), ec))) fs::remove(fs::path(path), ec);
}

bool CreateFixedSizeFile(const std::string& path, int64_t size) {
  if (path.empty() || size < 0) return false;
  std::string dir = GetDirectory(path);
  if (!dir.empty() && !CreateDirectories(dir)) return false;
  RemoveIfSymlink(path);
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return false;
  std::fclose(file);
  std::error_code ec;
  fs::resize_file(fs::path(path), static_cast<uintmax_t>(size), ec);
  if (ec) return false;
  return static_cast<int64_t>(fs::file_size(fs::path(path), ec)) == size && !ec;
}

FILE* OpenFile(const std::string& path, const char* mode) {
  if (path.empty() || mode == nullptr || *mode == '\0') return nullptr;
  return std::fopen(path.c_str(), mode);
}

std::string NormalizeContentMd5(const std::string& value) {
  std::string text = value;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t first = text.find_first_not_of(" \t");
  text = first == std::string::npos ? std::string() : text.substr(first);
  if (text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    return platform::text::AsciiToLower(text);
  }
  // Base64 of 16 bytes: 22 characters and "==".
  if (text.size() == 24) {
    const std::optional<std::string> bytes = platform::text::Base64Decode(text);
    if (bytes && bytes->size() == 16) {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char b : *bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      return hex;
    }
  }
  return platform::text::AsciiToLower(text);
}

}  // namespace ranger
