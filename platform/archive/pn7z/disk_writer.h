// Writing entries below the destination folder, with the safety rules of every extraction path:
// the destination is opened once and each entry is reached from it one component at a time
// without following links (a link on the way refuses the entry), so nothing is written outside
// it or through a link; an existing file of the same name is replaced. What was made is
// recorded, so a failed extraction can take it away again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/archive/pn7z/extract_error.h"

namespace pn7z {

// An open file descriptor, closed with its holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// The destination folder of one extraction.
class Destination {
 public:
  // Creates `path` (and its missing parents) and opens it.
  static MaybeError Open(const std::string& path, std::unique_ptr<Destination>* out);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Removes the given files, then the given folders deepest first (when empty), then the
  // folders Open made for the destination itself.
  void RemoveMade(const std::vector<std::string>& files, std::vector<std::string> folders) const;

 private:
  Destination() = default;
  UniqueFd fd_;
  std::string path_;
  std::vector<std::string> made_chain_;  // folders Open created, deepest first
};

// Creates folders and files below a destination. One writer per thread: it caches open folders.
class DiskWriter {
 public:
  explicit DiskWriter(const Destination& destination) : destination_(destination) {}
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Makes the folder `parts` (and missing parents). A file in the way is replaced.
  MaybeError MakeFolder(const std::vector<std::string>& parts);
  // Creates the file `parts` (missing parents are made) open for writing, replacing a file or
  // link of that name. `mode` holds the permission bits it gets, whatever the umask.
  MaybeError CreateFile(const std::vector<std::string>& parts, mode_t mode, UniqueFd* fd);
  // Opens a file that this extraction created, for writing (and reading with `read_too`).
  MaybeError OpenMade(const std::vector<std::string>& parts, bool read_too, UniqueFd* fd);
  // Removes the file or empty folder `parts`; false when it is not there.
  bool Remove(const std::vector<std::string>& parts, bool folder);

  // What this writer made, as '/'-joined relative paths in the order made.
  const std::vector<std::string>& made_files() const { return made_files_; }
  const std::vector<std::string>& made_folders() const { return made_folders_; }

 private:
  // The open folder holding `parts`' last component; `make` creates missing folders.
  MaybeError Parent(const std::vector<std::string>& parts, bool make, int* fd);
  void DropCache();

  const Destination& destination_;
  std::unordered_map<std::string, int> folders_;  // open folders by relative path
  std::vector<std::string> made_files_, made_folders_;
};

// Sets a file's modification time from a Windows FILETIME (100 ns units since 1601).
void SetModifiedTime(int fd, uint64_t filetime);

// Permission bits of an extracted file: the archive's bits when it has them (read and write
// for the owner always, never writable by others), else 0644.
mode_t FileMode(bool has_unix_mode, uint32_t unix_mode);

}  // namespace pn7z
