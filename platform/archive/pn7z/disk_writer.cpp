/*
 * Creates an extraction's folders and files strictly below one opened destination folder. Each
 * entry path is walked from the destination's descriptor with openat and O_NOFOLLOW, so a link or
 * file on the way refuses the entry instead of being followed. Folders opened on the way are
 * cached per writer by relative path. Every file and folder created is recorded, so
 * Destination::RemoveMade can take them away after a failure. Destination::Open must succeed
 * first, since every writer walks from its descriptor.
 */
#include "platform/archive/pn7z/disk_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/archive/pn7z/entry_path.h"
#include "platform/archive/pn7z/pn7z_api.h"

namespace pn7z {
namespace {

// When the cache reaches this many open folders, it is closed and emptied as a whole, which bounds
// the descriptors one writer holds.
constexpr size_t kMaxCachedFolders = 128;

// The process umask, read without changing it (umask(2) would race other threads' creations).
mode_t ProcessUmask() {
  // Read once per process from the Umask line of /proc/self/status; 022 is assumed when the file
  // or the line is missing.
  static const mode_t mask = [] {
    mode_t m = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof(line), f)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          m = static_cast<mode_t>(value);
          break;
        }
      }
      std::fclose(f);
    }
    return m;
  }();
  return mask;
}

ExtractError SystemError(int code, const std::string& what, const std::string& name, int err) {
  return {code, what + " " + name + ": " + std::strerror(err)};
}

ExtractError ThroughLink(const std::string& name) {
  return {PN7Z_E_UNSAFE_ENTRY, "unsafe entry: " + name + " (a link or a file is in its way)"};
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

MaybeError Destination::Open(const std::string& path, std::unique_ptr<Destination>* out) {
  std::unique_ptr<Destination> d(new Destination());
  std::error_code ec;
  std::filesystem::path native(path);
  // Records, deepest first, every part of `path` that does not exist yet, stopping at the first
  // that does (a link counts as existing), so a failure removes only folders made here.
  for (std::filesystem::path p = native; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) break;
    d->made_chain_.push_back(p.string());
  }
  // Its error is not checked: any failure shows up when the open below fails.
  std::filesystem::create_directories(native, ec);
  d->fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d->fd_.valid()) {
    // The error is built before RemoveMade, so rmdir cannot change errno first.
    ExtractError e = SystemError(PN7Z_E_WRITE, "cannot create", path, errno);
    d->RemoveMade({}, {});
    return e;
  }
  d->path_ = path;
  *out = std::move(d);
  return std::nullopt;
}

void Destination::RemoveMade(const std::vector<std::string>& files, std::vector<std::string> folders) const {
  if (fd_.valid()) {
    DiskWriter writer(*this);
    std::vector<std::string> parts;
    for (const auto& f : files) {
      if (SplitEntryName(f, &parts)) writer.Remove(parts, false);
    }
    // Deeper folders go first, so children are removed before their parents; the stable sort keeps
    // the given order within one depth, e.g. "a/b" comes before "a".
    auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
    std::stable_sort(folders.begin(), folders.end(),
                     [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    for (const auto& f : folders) {
      if (SplitEntryName(f, &parts)) writer.Remove(parts, true);
    }
  }
  // rmdir removes only empty folders, so a chain folder that still holds something stays.
  for (const auto& p : made_chain_) ::rmdir(p.c_str());
}

DiskWriter::~DiskWriter() { DropCache(); }

void DiskWriter::DropCache() {
  for (auto& [path, fd] : folders_) ::close(fd);
  folders_.clear();
}

MaybeError DiskWriter::Parent(const std::vector<std::string>& parts, bool make, int* fd) {
  // `parts` must hold at least one component; the last is the leaf and the rest are the folders to
  // open.
  const size_t depth = parts.size() - 1;
  if (depth == 0) {
    *fd = destination_.fd();
    return std::nullopt;
  }
  std::string key = JoinComponents(parts, depth);
  // Descriptors handed out are owned by the cache and closed by DropCache, so callers never close
  // them.
  if (auto it = folders_.find(key); it != folders_.end()) {
    *fd = it->second;
    return std::nullopt;
  }
  if (folders_.size() >= kMaxCachedFolders) DropCache();
  int at = destination_.fd();
  std::string prefix;
  // Walks prefix by prefix and reuses cached ancestors; for "a/b/c.txt" it opens "a", then "a/b",
  // and caches both.
  for (size_t i = 0; i < depth; ++i) {
    if (i) prefix += '/';
    prefix += parts[i];
    if (auto it = folders_.find(prefix); it != folders_.end()) {
      at = it->second;
      continue;
    }
    int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // EEXIST means the folder appeared between the two calls, so it is opened all the same; only
    // folders this call made are recorded.
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(at, parts[i].c_str(), 0755) == 0) {
        made_folders_.push_back(prefix);
      } else if (errno != EEXIST) {
        return SystemError(PN7Z_E_WRITE, "cannot create folder", prefix, errno);
      }
      next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // ELOOP means a link and ENOTDIR means a file is in the way; either one refuses the whole
      // entry.
      if (errno == ELOOP || errno == ENOTDIR) return ThroughLink(JoinComponents(parts, parts.size()));
      return SystemError(PN7Z_E_WRITE, "cannot open folder", prefix, errno);
    }
    folders_.emplace(prefix, next);
    at = next;
  }
  *fd = at;
  return std::nullopt;
}

MaybeError DiskWriter::MakeFolder(const std::vector<std::string>& parts) {
  int parent = -1;
  if (auto e = Parent(parts, true, &parent)) return e;
  const char* leaf = parts.back().c_str();
  const std::string name = JoinComponents(parts, parts.size());
  // At most two tries: a non-folder in the way is removed once and mkdir is retried; an existing
  // folder counts as done but is not recorded as made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(parent, leaf, 0755) == 0) {
      made_folders_.push_back(name);
      // mkdirat's mode is cut by the umask; e.g. umask 077 gives 0700, so the mode is set to 0755
      // afterwards.
      if ((0755 & ~ProcessUmask()) != 0755) ::fchmodat(parent, leaf, 0755, 0);
      return std::nullopt;
    }
    if (errno != EEXIST) return SystemError(PN7Z_E_WRITE, "cannot create folder", name, errno);
    struct stat st;
    if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return SystemError(PN7Z_E_WRITE, "cannot create folder", name, errno);
    }
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return ThroughLink(name);
    if (::unlinkat(parent, leaf, 0) != 0) return SystemError(PN7Z_E_WRITE, "cannot replace", name, errno);
  }
  return ExtractError{PN7Z_E_WRITE, "cannot create folder " + name};
}

MaybeError DiskWriter::CreateFile(const std::vector<std::string>& parts, mode_t mode, UniqueFd* fd) {
  int parent = -1;
  if (auto e = Parent(parts, true, &parent)) return e;
  const char* leaf = parts.back().c_str();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL with O_NOFOLLOW never opens anything that already exists, so an old file or link is
    // unlinked below and the create is retried once.
    int f = ::openat(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f >= 0) {
      *fd = UniqueFd(f);
      made_files_.push_back(JoinComponents(parts, parts.size()));
      if ((mode & ~ProcessUmask()) != mode) ::fchmod(f, mode);
      return std::nullopt;
    }
    if (errno != EEXIST) return SystemError(PN7Z_E_WRITE, "cannot create", JoinComponents(parts, parts.size()), errno);
    // Replace what is there (a link is removed, never followed); a folder stays and fails.
    if (::unlinkat(parent, leaf, 0) != 0 && errno != ENOENT) {
      return SystemError(PN7Z_E_WRITE, "cannot replace", JoinComponents(parts, parts.size()), errno);
    }
  }
  return ExtractError{PN7Z_E_WRITE, "cannot create " + JoinComponents(parts, parts.size())};
}

MaybeError DiskWriter::OpenMade(const std::vector<std::string>& parts, bool read_too, UniqueFd* fd) {
  int parent = -1;
  if (auto e = Parent(parts, false, &parent)) return e;
  // With `make` false, a missing folder on the way is an error instead of being created, since the
  // file was made earlier.
  int f = ::openat(parent, parts.back().c_str(), (read_too ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) return SystemError(PN7Z_E_WRITE, "cannot open", JoinComponents(parts, parts.size()), errno);
  *fd = UniqueFd(f);
  return std::nullopt;
}

bool DiskWriter::Remove(const std::vector<std::string>& parts, bool folder) {
  int parent = -1;
  // A path that cannot be walked counts as not there.
  if (Parent(parts, false, &parent)) return false;
  // A folder that is removed must not stay cached (its name may be made again).
  if (folder) {
    if (auto it = folders_.find(JoinComponents(parts, parts.size())); it != folders_.end()) {
      ::close(it->second);
      folders_.erase(it);
    }
  }
  return ::unlinkat(parent, parts.back().c_str(), folder ? AT_REMOVEDIR : 0) == 0;
}

void SetModifiedTime(int fd, uint64_t filetime) {
  constexpr int64_t kUnixEpoch = 116444736000000000LL;  // 1970-01-01 in FILETIME units
  // The unsigned difference is cast back to signed, so times before 1970 become negative.
  const int64_t since = static_cast<int64_t>(filetime - static_cast<uint64_t>(kUnixEpoch));
  int64_t seconds = since / 10000000, rest = since % 10000000;
  // Division truncates toward zero; this turns it into a floor so tv_nsec stays in 0..999999999,
  // e.g. 5 units before 1970 give seconds -1 and 999999500 ns.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  struct timespec times[2];
  // UTIME_OMIT leaves the access time unchanged, and tv_sec is ignored with it.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(rest * 100);
  ::futimens(fd, times);
}

mode_t FileMode(bool has_unix_mode, uint32_t unix_mode) {
  if (!has_unix_mode) return 0644;
  // Group and other write and the setuid, setgid and sticky bits are dropped, and owner read and
  // write are added: 0777 becomes 0755, 0444 becomes 0644.
  return static_cast<mode_t>((unix_mode & 0755) | 0600);
}

}  // namespace pn7z
