#include "platform/archive/pn7z/pn7z_api.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#define PN7Z_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

int Fail(int code, const std::string& text, char* message, size_t size) {
  if (message && size > 0) {
    std::snprintf(message, size, "%s", text.c_str());
  }
  return code;
}

std::string ErrorText(archive* a, const char* what) {
  const char* e = archive_error_string(a);
  return std::string(what) + (e ? std::string(": ") + e : std::string());
}

// A relative path that stays below its folder: no absolute path, no "..", no empty name.
bool SafeEntryPath(const char* path) {
  if (!path || !*path || path[0] == '/') return false;
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.size() >= 2 && p[1] == ':') return false;  // a drive-qualified name
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// Entry names are UTF-8 on disk whatever the process locale is: the calling thread uses a
// UTF-8 character type for the duration of one call.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc_) old_ = uselocale(loc_);
  }
  ~Utf8ThreadLocale() {
    if (loc_) {
      uselocale(old_);
      freelocale(loc_);
    }
  }

 private:
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t old_ = static_cast<locale_t>(0);
};

// What one extraction created, so that a failed extraction can take it away again: the files it
// wrote, the folders that did not exist before it (libarchive makes missing parents itself),
// and the destination's own missing ancestors.
class CreatedPaths {
 public:
  // Call before create_directories(destination).
  void NoteDestination(const std::filesystem::path& destination) {
    std::error_code ec;
    for (std::filesystem::path p = destination; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) break;
      destination_chain_.push_back(p.string());
    }
  }
  // Call before an entry at `dest` + "/" + `relative` is written.
  void NoteEntry(const std::string& dest, const std::string& relative, bool is_directory) {
    size_t end = 0;
    for (;;) {
      end = relative.find('/', end);
      if (end == std::string::npos) break;
      NoteFolder(dest + "/" + relative.substr(0, end));
      ++end;
    }
    if (is_directory) NoteFolder(dest + "/" + relative);
    else files_.push_back(dest + "/" + relative);
  }
  // Removes the files, then the folders deepest first (only when empty).
  void Remove() const {
    for (const auto& f : files_) ::unlink(f.c_str());
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
    for (const auto& d : destination_chain_) ::rmdir(d.c_str());
  }

 private:
  void NoteFolder(const std::string& path) {
    if (!seen_.insert(path).second) return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) folders_.push_back(path);
  }
  std::vector<std::string> files_, folders_, destination_chain_;
  std::set<std::string> seen_;
};

// Undoes an extraction unless it is dismissed.
class RemoveOnFailure {
 public:
  explicit RemoveOnFailure(const CreatedPaths& created) : created_(created) {}
  ~RemoveOnFailure() {
    if (!done_) created_.Remove();
  }
  void Dismiss() { done_ = true; }

 private:
  const CreatedPaths& created_;
  bool done_ = false;
};

}  // namespace

PN7Z_EXPORT int pn7z_version(void) { return PN7Z_INTERFACE_VERSION; }

PN7Z_EXPORT int pn7z_extract(const char* archive_path, const char* destination, char* message, size_t message_size) {
  if (!archive_path || !destination || !*destination) return Fail(PN7Z_E_ARGUMENT, "bad argument", message, message_size);
  Utf8ThreadLocale utf8;
  Reader in(archive_read_new());
  archive_read_support_format_7zip(in.get());
  archive_read_support_filter_all(in.get());
  if (archive_read_open_filename(in.get(), archive_path, 1 << 20) != ARCHIVE_OK) {
    return Fail(PN7Z_E_OPEN, ErrorText(in.get(), "cannot open archive"), message, message_size);
  }
  Writer out(archive_write_disk_new());
  // Entry names are checked below (relative, no ".."); the written paths are the canonical
  // destination plus that name, and no link on the way is followed.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);
  CreatedPaths created;
  RemoveOnFailure undo(created);
  created.NoteDestination(destination);
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  const std::string dest = std::filesystem::weakly_canonical(destination, ec).string();
  if (ec || dest.empty()) return Fail(PN7Z_E_WRITE, std::string("cannot create ") + destination, message, message_size);
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning is damage too (a name that cannot be read, a bad CRC): never extract past it.
    if (r != ARCHIVE_OK) return Fail(PN7Z_E_READ, ErrorText(in.get(), "archive damaged"), message, message_size);
    const char* name = archive_entry_pathname(entry);
    mode_t type = archive_entry_filetype(entry);
    if (!SafeEntryPath(name) || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry)) {
      return Fail(PN7Z_E_UNSAFE_ENTRY, std::string("unsafe entry: ") + (name ? name : "(none)"), message,
                  message_size);
    }
    std::string relative = name;
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    created.NoteEntry(dest, relative, type == AE_IFDIR);
    const std::string target = dest + "/" + relative;
    archive_entry_set_pathname(entry, target.c_str());
    if (type == AE_IFREG) archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0600);
    else archive_entry_set_perm(entry, 0755);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot create file"), message, message_size);
    }
    if (type == AE_IFREG && archive_entry_size(entry) != 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // libarchive reports a bad CRC as a warning once the entry's data has been read.
        if (r != ARCHIVE_OK) return Fail(PN7Z_E_READ, ErrorText(in.get(), "archive damaged"), message, message_size);
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot write file"), message, message_size);
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot finish file"), message, message_size);
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot finish extraction"), message, message_size);
  }
  undo.Dismiss();
  return Fail(PN7Z_OK, "", message, message_size);
}

PN7Z_EXPORT int pn7z_create(const char* archive_path, const char* const* source_files, const char* const* entry_names,
                            size_t count, char* message, size_t message_size) {
  if (!archive_path || (count && (!source_files || !entry_names))) {
    return Fail(PN7Z_E_ARGUMENT, "bad argument", message, message_size);
  }
  Utf8ThreadLocale utf8;
  Writer out(archive_write_new());
  archive_write_set_format_7zip(out.get());
  if (archive_write_open_filename(out.get(), archive_path) != ARCHIVE_OK) {
    return Fail(PN7Z_E_OPEN, ErrorText(out.get(), "cannot create archive"), message, message_size);
  }
  std::vector<char> buffer(1 << 16);
  for (size_t i = 0; i < count; ++i) {
    if (!SafeEntryPath(entry_names[i])) {
      return Fail(PN7Z_E_UNSAFE_ENTRY, std::string("unsafe entry: ") + entry_names[i], message, message_size);
    }
    int fd = ::open(source_files[i], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return Fail(PN7Z_E_OPEN, std::string("cannot read ") + source_files[i], message, message_size);
    }
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), entry_names[i]);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK) {
      ::close(fd);
      return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot add entry"), message, message_size);
    }
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      if (archive_write_data(out.get(), buffer.data(), static_cast<size_t>(n)) < 0) {
        ::close(fd);
        return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot write entry"), message, message_size);
      }
    }
    ::close(fd);
    if (n < 0) return Fail(PN7Z_E_READ, std::string("cannot read ") + source_files[i], message, message_size);
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot finish archive"), message, message_size);
  }
  return Fail(PN7Z_OK, "", message, message_size);
}
