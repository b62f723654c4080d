// File and text helpers of the downloader.
//
// Paths: ranger works on native file-system paths (UTF-8 text, "/" separated). Callers that hold
// Windows paths convert them at this boundary (platform::machine::ToNativePath) before handing them over.
// File names keep the Windows rule for forbidden characters so that names stay portable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

namespace ranger {

// The file name (text after the last "/") must be non-empty, not "." or "..", and hold none of
// " * : < > ? \ |. On success `full_path` receives the absolute, normalised path.
bool CheckTargetFilePath(const std::string& path, std::string& full_path);

// Creates (or keeps) the file at `path` and sets its size; creates missing parent folders.
// Only a regular file that no other name reaches is kept: anything else at `path` (a link, a
// hard link to a file elsewhere, a folder, a FIFO) is removed as a name, never followed or
// written, and a new file is made. Any other failure (a shortage of descriptors, an I/O error,
// no permission) leaves what is at `path` as it was. False, with `error` set, on a failure.
bool CreateFixedSizeFile(const std::string& path, int64_t size, std::error_code* error = nullptr);

// Creates the folder with all missing parents; an empty path succeeds.
bool CreateDirectories(const std::string& path);

// The text before the last "/", or empty.
std::string GetDirectory(const std::string& path);

// A stdio stream over `path`, opened through platform/files and never through a link: "rb"
// reads, "rb+" reads and writes an existing file without cutting it, "wb" makes or empties,
// "ab" appends. None when either text is empty, the mode is another or the open fails.
FILE* OpenFile(const std::string& path, const char* mode);

// Content-MD5 as lower-case hex: accepts 32 hex digits or the Base64 form of 16 bytes;
// any other text comes back lower-cased as it stands.
std::string NormalizeContentMd5(const std::string& value);

}  // namespace ranger
