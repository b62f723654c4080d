/*
 * Holds the path and file helpers of the downloader. CheckTargetFilePath tests only the last name
 * component against the portable-name rule, then normalises the whole path. CreateFixedSizeFile
 * makes the parent folders and opens the target as a sole file. It replaces anything of the wrong
 * kind once and then checks that the size took. OpenFile maps four stdio mode strings onto
 * platform file modes, and NormalizeContentMd5 brings both usual Content-MD5 forms to lower-case
 * hex.
 */
#include "src/common/ranger/file_util.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "platform/files/folders.h"
#include "platform/files/open_file.h"
#include "platform/files/remove.h"
#include "platform/machine/win_path.h"
#include "platform/text/ascii.h"
#include "platform/text/base64.h"

namespace ranger {

namespace files = platform::files;

bool CheckTargetFilePath(const std::string& path, std::string& full_path) {
  size_t slash = path.find_last_of('/');
  // With no "/", the whole path is the name: "a/b.bin" checks "b.bin".
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!platform::machine::winpath::IsPlainFileName(name)) return false;
  const files::NativePath normal = files::AbsoluteNormal(path);
  // The normalised form must still end in a file name.
  if (normal.empty() || !normal.has_filename()) return false;
  full_path = normal.string();
  return true;
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return true;
  return files::MakeFolders(path);
}

std::string GetDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  // A file at the root gives "/" rather than an empty folder: "/x" gives "/".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool CreateFixedSizeFile(const std::string& path, int64_t size, std::error_code* error) {
  std::error_code ec;
  // Every failure reports a code; an empty one becomes io_error, so a caller never sees a failure
  // without a code.
  const auto fail = [&](std::error_code code) {
    if (error != nullptr) *error = code ? code : std::make_error_code(std::errc::io_error);
    return false;
  };
  if (path.empty() || size < 0) return fail(std::make_error_code(std::errc::invalid_argument));
  std::string dir = GetDirectory(path);
  if (!dir.empty() && !files::MakeFolders(dir, &ec)) return fail(ec);
  // Append mode keeps the bytes already in the file; SetSize then grows or cuts it to the asked
  // size.
  files::File file = files::File::OpenSole(path, files::File::Mode::kAppend, &ec);
  if (!file.valid() && files::IsWrongKindOfEntry(ec)) {
    // Whatever holds the name is no file of ours: it goes (a folder with its contents, a link
    // as the link) and a new file is made. One planted again in between fails the second open.
    if (!files::RemoveTree(path, &ec)) return fail(ec);
    file = files::File::OpenSole(path, files::File::Mode::kAppend, &ec);
  }
  // Any other failure (EMFILE, EIO, ...) may pass: the file stays for the next attempt.
  if (!file.valid()) return fail(ec);
  if (!file.SetSize(static_cast<uint64_t>(size), &ec)) return fail(ec);
  // The size is read back before closing and compared after it, so a set that fell short still
  // fails.
  const std::optional<uint64_t> actual = file.Size();
  if (!file.Close(&ec)) return fail(ec);
  if (actual != static_cast<uint64_t>(size)) return fail(std::make_error_code(std::errc::io_error));
  if (error != nullptr) error->clear();
  return true;
}

FILE* OpenFile(const std::string& path, const char* mode) {
  if (path.empty() || mode == nullptr) return nullptr;
  static constexpr struct {
    std::string_view text;
    files::File::Mode mode;
  } kModes[] = {
      {"rb", files::File::Mode::kRead},
      {"rb+", files::File::Mode::kUpdate},
      {"wb", files::File::Mode::kTruncate},
      {"ab", files::File::Mode::kAppend},
  };
  for (const auto& m : kModes) {
    // Only exact matches count: "r" or "rb+x" gives null.
    if (m.text == mode) return files::OpenStream(path, m.mode);
  }
  return nullptr;
}

std::string NormalizeContentMd5(const std::string& value) {
  std::string text = value;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t first = text.find_first_not_of(" \t");
  text = first == std::string::npos ? std::string() : text.substr(first);
  // 32 hex digits are already the hex form and only need lower-casing.
  if (text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    return platform::text::AsciiToLower(text);
  }
  // Base64 of 16 bytes: 22 characters and "==".
  if (text.size() == 24) {
    const std::optional<std::string> bytes = platform::text::Base64Decode(text);
    // A 24-character text that is not Base64 of exactly 16 bytes falls through to the plain
    // lower-casing below.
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
