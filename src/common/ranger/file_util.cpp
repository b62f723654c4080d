#include "src/common/ranger/file_util.h"

#include <filesystem>
#include <system_error>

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
  fs::create_directories(fs::path(path), ec);
  if (ec) return false;
  return fs::is_directory(fs::path(path), ec);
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

std::string ToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsEqualIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string NormalizeContentMd5(const std::string& value) {
  std::string text = value;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t first = text.find_first_not_of(" \t");
  text = first == std::string::npos ? std::string() : text.substr(first);
  if (text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    return ToLower(text);
  }
  // Base64 of 16 bytes: 22 characters and "==".
  if (text.size() == 24 && text[22] == '=' && text[23] == '=') {
    std::string bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < 22; ++i) {
      int v = Base64Value(text[i]);
      if (v < 0) return ToLower(text);
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
    if (bytes.size() == 16) {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char b : bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      return hex;
    }
  }
  return ToLower(text);
}

}  // namespace ranger
