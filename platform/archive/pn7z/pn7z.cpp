/*
 * Exported C entry points of the archive library: extraction first tries the 7z parallel path and
 * falls back to libarchive, and creation writes a 7z archive through libarchive. pn7z_extract_ex
 * zeroes the stats, switches the calling thread to a UTF-8 character locale, runs ExtractFast, and
 * runs ExtractSlow only when ExtractFast reports it did not take the archive. Either path removes
 * the files and folders it made when it fails, and any std::exception is reported as a write
 * error. Every exported function writes its message through Fail, an empty one on success, and
 * returns its code.
 */
#include "platform/archive/pn7z/pn7z_api.h"
#include "platform/archive/pn7z/byte_source.h"
#include "platform/archive/pn7z/disk_writer.h"
#include "platform/archive/pn7z/entry_path.h"
#include "platform/archive/pn7z/extraction_plan.h"
#include "platform/archive/pn7z/libarchive_extract.h"
#include "platform/archive/pn7z/parallel_extract.h"
#include "platform/archive/pn7z/sevenzip_reader.h"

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
#include <string>
#include <vector>

// C linkage and default visibility keep the exported names unmangled and visible to the loader
// that looks them up by name.
#define PN7Z_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Lets a unique_ptr free the libarchive writer on every early return of pn7z_create.
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, WriteDeleter>;

// The "%s" format copies text as it is, percent signs included, cut to size and NUL-terminated; a
// null message or a zero size skips the copy. Returning code lets callers write return Fail(...).
int Fail(int code, const std::string& text, char* message, size_t size) {
  if (message && size > 0) {
    std::snprintf(message, size, "%s", text.c_str());
  }
  return code;
}

// Gives "what: libarchive's message", or just "what" when libarchive has none.
std::string ErrorText(archive* a, const char* what) {
  const char* e = archive_error_string(a);
  return std::string(what) + (e ? std::string(": ") + e : std::string());
}

// Entry names are UTF-8 on disk whatever the process locale is: the calling thread uses a
// UTF-8 character type for the duration of one call.
class Utf8ThreadLocale {
 public:
  // When newlocale fails, loc_ stays null, the thread keeps its locale and the destructor does
  // nothing.
  Utf8ThreadLocale() {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc_) old_ = uselocale(loc_);
  }
  // The previous locale goes back into use before this one is freed.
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

// The parallel path when the archive is a 7z whose every folder it can take; `taken` false
// leaves it to libarchive.
pn7z::MaybeError ExtractFast(const char* archive_path, const char* destination, const pn7z_extract_options* options,
                             pn7z_extract_stats* stats, bool* taken) {
  *taken = false;
  pn7z::UniqueFd fd(::open(archive_path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  // An unopenable path or a non-regular file returns with taken false, so the libarchive path
  // tries it and reports its own error.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  pn7z::FileSource source(fd.get(), static_cast<uint64_t>(st.st_size));
  pn7z::sevenzip::Archive archive;
  const pn7z::sevenzip::ReadResult read = pn7z::sevenzip::ReadArchive(source, {}, &archive);
  // Damaged and undecodable archives are final: taken is set so libarchive does not try again.
  if (read.status == pn7z::sevenzip::ReadStatus::kDamaged) {
    *taken = true;
    return pn7z::ExtractError{PN7Z_E_READ, "archive damaged: " + read.message};
  }
  if (read.status == pn7z::sevenzip::ReadStatus::kUndecodable) {
    *taken = true;
    return pn7z::ExtractError{PN7Z_E_READ, read.message};
  }
  // Any other status, such as not a 7z archive or an unsupported feature, goes to libarchive.
  if (read.status != pn7z::sevenzip::ReadStatus::kOk) return std::nullopt;
  pn7z::ExtractionPlan plan;
  pn7z::ExtractError error;
  const pn7z::PlanStatus planned = pn7z::MakePlan(source, archive, &plan, &error);
  // From here on the parallel path owns the result, and stats->parallel is 1 even when planning
  // failed.
  if (planned == pn7z::PlanStatus::kUnsupported) return std::nullopt;
  *taken = true;
  if (stats) stats->parallel = 1;
  if (planned == pn7z::PlanStatus::kFailed) return error;

  std::unique_ptr<pn7z::Destination> dest;
  if (auto e = pn7z::Destination::Open(destination, &dest)) return e;
  pn7z::ParallelOptions parallel;
  // Zero fields keep the ParallelOptions defaults, as the interface promises.
  if (options && options->memory_budget) parallel.memory_budget = options->memory_budget;
  if (options && options->threads) parallel.threads = options->threads;
  pn7z::ParallelStats counted;
  pn7z::MadePaths made;
  pn7z::MaybeError result = pn7z::ExtractInParallel(source, plan, *dest, parallel, &counted, &made);
  // Counts are copied on failure too.
  if (stats) {
    stats->parts = counted.parts;
    stats->workers = counted.workers;
    stats->peak_decoder_memory = counted.peak_memory;
  }
  // A set result is a failure: everything listed in made is removed.
  if (result) dest->RemoveMade(made.files, std::move(made.folders));
  return result;
}

// The libarchive path, used for every archive the parallel path does not take.
pn7z::MaybeError ExtractSlow(const char* archive_path, const char* destination) {
  pn7z::LibarchiveReader reader;
  if (auto e = reader.Open(archive_path)) return e;
  std::unique_ptr<pn7z::Destination> dest;
  if (auto e = pn7z::Destination::Open(destination, &dest)) return e;
  pn7z::MaybeError result;
  pn7z::MadePaths made;
  {
    pn7z::DiskWriter writer(*dest);
    result = pn7z::ExtractWithLibarchive(reader, writer);
    made.Take(writer);
  }
  if (result) dest->RemoveMade(made.files, std::move(made.folders));
  return result;
}

}  // namespace

PN7Z_EXPORT int pn7z_version(void) { return PN7Z_INTERFACE_VERSION; }

PN7Z_EXPORT int pn7z_extract_ex(const char* archive_path, const char* destination, const pn7z_extract_options* options,
                                pn7z_extract_stats* stats, char* message, size_t message_size) {
  // A null path or an empty destination fails at once, before stats is touched.
  if (!archive_path || !destination || !*destination) return Fail(PN7Z_E_ARGUMENT, "bad argument", message, message_size);
  // Zeroed first, so an early failure or the libarchive path reports parallel 0 and no counts.
  if (stats) *stats = pn7z_extract_stats{};
  // Held until return, so both paths run with the UTF-8 character type.
  Utf8ThreadLocale utf8;
  pn7z::MaybeError result;
  try {
    bool taken = false;
    result = ExtractFast(archive_path, destination, options, stats, &taken);
    if (!taken) result = ExtractSlow(archive_path, destination);
  } catch (const std::exception& e) {
    // An exception from either path becomes PN7Z_E_WRITE with its text.
    result = pn7z::ExtractError{PN7Z_E_WRITE, std::string("extraction failed: ") + e.what()};
  }
  if (result) return Fail(result->code, result->message, message, message_size);
  return Fail(PN7Z_OK, "", message, message_size);
}

PN7Z_EXPORT int pn7z_extract(const char* archive_path, const char* destination, char* message, size_t message_size) {
  return pn7z_extract_ex(archive_path, destination, nullptr, nullptr, message, message_size);
}

PN7Z_EXPORT int pn7z_create(const char* archive_path, const char* const* source_files, const char* const* entry_names,
                            size_t count, char* message, size_t message_size) {
  // A zero count accepts null arrays and writes an empty archive.
  if (!archive_path || (count && (!source_files || !entry_names))) {
    return Fail(PN7Z_E_ARGUMENT, "bad argument", message, message_size);
  }
  Utf8ThreadLocale utf8;
  Writer out(archive_write_new());
  archive_write_set_format_7zip(out.get());
  if (archive_write_open_filename(out.get(), archive_path) != ARCHIVE_OK) {
    return Fail(PN7Z_E_OPEN, ErrorText(out.get(), "cannot create archive"), message, message_size);
  }
  // One 64 KiB buffer is reused for every source file.
  std::vector<char> buffer(1 << 16);
  for (size_t i = 0; i < count; ++i) {
    std::vector<std::string> parts;
    // Every entry name must pass SplitEntryName; one bad name stops the whole archive.
    if (!entry_names[i] || !pn7z::SplitEntryName(entry_names[i], &parts)) {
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
    // The size comes from fstat before the copy; every entry is stored as a regular file with mode
    // 0644 and the source's mtime in whole seconds.
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK) {
      ::close(fd);
      return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot add entry"), message, message_size);
    }
    ssize_t n;
    // The copy loop ends at end of file (0) or on a read error (negative), which is checked after
    // the descriptor is closed.
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      if (archive_write_data(out.get(), buffer.data(), static_cast<size_t>(n)) < 0) {
        ::close(fd);
        return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot write entry"), message, message_size);
      }
    }
    ::close(fd);
    if (n < 0) return Fail(PN7Z_E_READ, std::string("cannot read ") + source_files[i], message, message_size);
  }
  // Closing writes out the rest of the archive, so its failure is reported as a write error.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Fail(PN7Z_E_WRITE, ErrorText(out.get(), "cannot finish archive"), message, message_size);
  }
  return Fail(PN7Z_OK, "", message, message_size);
}
