/*
 * Extracts a 7z archive entry by entry through libarchive and stops at the first damage or unsafe
 * entry. LibarchiveReader owns a libarchive handle set up for the 7z format with every filter, and
 * Open must succeed before ExtractWithLibarchive reads from it. ExtractWithLibarchive makes
 * folders through the DiskWriter, creates each file, writes every data block at its own offset,
 * then checks the file's length against the entry size and sets its modified time.
 */
#include "platform/archive/pn7z/libarchive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/archive/pn7z/entry_path.h"
#include "platform/archive/pn7z/pn7z_api.h"

namespace pn7z {
namespace {

// Adds libarchive's last message after a colon when it has one, e.g. "cannot open archive:
// <message>".
std::string ErrorText(archive* a, const char* what) {
  const char* e = archive_error_string(a);
  return std::string(what) + (e ? std::string(": ") + e : std::string());
}

// pwrite may write less than asked, so the loop moves data, size and offset on until everything is
// written; EINTR retries, and a zero-byte write counts as failure so the loop cannot spin.
MaybeError WriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset, const std::string& name) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ExtractError{PN7Z_E_WRITE, "cannot write " + name};
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace

LibarchiveReader::LibarchiveReader() : archive_(archive_read_new()) {
  archive_read_support_format_7zip(archive_);
  archive_read_support_filter_all(archive_);
}

LibarchiveReader::~LibarchiveReader() { archive_read_free(archive_); }

MaybeError LibarchiveReader::Open(const char* path) {
  // The third argument is the block size libarchive reads the file with: 1 << 20, 1 MiB.
  if (archive_read_open_filename(archive_, path, 1 << 20) != ARCHIVE_OK) {
    return ExtractError{PN7Z_E_OPEN, ErrorText(archive_, "cannot open archive")};
  }
  return std::nullopt;
}

MaybeError ExtractWithLibarchive(LibarchiveReader& reader, DiskWriter& writer) {
  archive* in = reader.get();
  archive_entry* entry = nullptr;
  std::vector<std::string> path;
  for (;;) {
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning is damage too (a name that cannot be read, a bad CRC): never extract past it.
    if (r != ARCHIVE_OK) return ExtractError{PN7Z_E_READ, ErrorText(in, "archive damaged")};
    const char* name = archive_entry_pathname(entry);
    const mode_t type = archive_entry_filetype(entry);
    // Only plain files and folders whose names SplitEntryName accepts get through; links, devices
    // and hard links end the whole extraction, not just that entry.
    if (!name || !SplitEntryName(name, &path) || (type != AE_IFREG && type != AE_IFDIR) ||
        archive_entry_hardlink(entry)) {
      return ExtractError{PN7Z_E_UNSAFE_ENTRY, std::string("unsafe entry: ") + (name ? name : "(none)")};
    }
    if (type == AE_IFDIR) {
      if (auto e = writer.MakeFolder(path)) return e;
      continue;
    }
    // The components joined with '/', used only in messages.
    const std::string shown = JoinComponents(path, path.size());
    UniqueFd fd;
    if (auto e = writer.CreateFile(path, FileMode(true, archive_entry_perm(entry)), &fd)) return e;
    uint64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      r = archive_read_data_block(in, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // libarchive reports a bad CRC as a warning once the entry's data has been read.
      if (r != ARCHIVE_OK) return ExtractError{PN7Z_E_READ, ErrorText(in, "archive damaged")};
      if (offset < 0) return ExtractError{PN7Z_E_READ, "archive damaged: " + shown};
      // Each block goes to its own offset, so a gap between blocks is left unwritten.
      if (auto e = WriteAll(fd.get(), static_cast<const uint8_t*>(block), size, static_cast<uint64_t>(offset), shown)) {
        return e;
      }
      // Tracks the furthest byte written: blocks at 0 of 100 bytes and at 200 of 50 bytes give
      // 250, which must equal the entry size.
      end = std::max<uint64_t>(end, static_cast<uint64_t>(offset) + size);
    }
    if (archive_entry_size_is_set(entry)) {
      const auto expected = static_cast<uint64_t>(archive_entry_size(entry));
      if (end != expected) return ExtractError{PN7Z_E_READ, "archive damaged: " + shown + " does not have its size"};
    }
    if (archive_entry_mtime_is_set(entry)) {
      struct timespec times[2];
      // UTIME_OMIT leaves the access time as it is, so only the modification time changes.
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = archive_entry_mtime(entry);
      times[1].tv_nsec = archive_entry_mtime_nsec(entry);
      ::futimens(fd.get(), times);
    }
  }
  return std::nullopt;
}

}  // namespace pn7z
