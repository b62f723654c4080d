/*
 * Exports recent systemd journal entries to a text file, one line each. The sd-journal functions
 * are resolved from libsystemd once, by Loaded, and kept for the process's life; Sd and
 * JournalCloser assume that load succeeded, which holds because ExportRecent returns before
 * opening any journal when it did not. ExportRecent opens the journal first, then creates the
 * output file, seeks to the window's start and streams entries through a 64 KiB buffer.
 */
#include "platform/journal/journal.h"

#include <fcntl.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dynlib/dynamic_library.h"
#include "platform/fd/scoped_fd.h"

namespace platform::journal {
using fd::ScopedFd;

namespace {

// libsystemd (with the libraries below it) is loaded when the journal is first read, not with
// the program: only the diagnosis package reads it.
struct SdJournal {
  // Each pointer takes the type of the libsystemd declaration it stands for, so calls through it
  // are checked against the header's signatures.
  decltype(&::sd_journal_open) open = nullptr;
  decltype(&::sd_journal_open_directory) open_directory = nullptr;
  decltype(&::sd_journal_close) close = nullptr;
  decltype(&::sd_journal_get_data) get_data = nullptr;
  decltype(&::sd_journal_seek_realtime_usec) seek_realtime_usec = nullptr;
  decltype(&::sd_journal_next) next = nullptr;
  decltype(&::sd_journal_get_realtime_usec) get_realtime_usec = nullptr;
};

// The functions, loaded at the first call: none, with the reason, when libsystemd or one of them
// is missing. Never freed: a journal may be read until the process ends.
struct LoadedJournal {
  std::optional<SdJournal> functions;
  std::string error;
};

const LoadedJournal& Loaded() {
  // A function-local static is initialised once even with concurrent callers; the heap object is
  // never deleted, so it outlives static destruction.
  static const LoadedJournal* const loaded = [] {
    auto* l = new LoadedJournal;
    l->functions = dynlib::DynamicLibrary::LoadFunctions<SdJournal>(
        "libsystemd.so.0",
        {{&SdJournal::open, "sd_journal_open"},
         {&SdJournal::open_directory, "sd_journal_open_directory"},
         {&SdJournal::close, "sd_journal_close"},
         {&SdJournal::get_data, "sd_journal_get_data"},
         {&SdJournal::seek_realtime_usec, "sd_journal_seek_realtime_usec"},
         {&SdJournal::next, "sd_journal_next"},
         {&SdJournal::get_realtime_usec, "sd_journal_get_realtime_usec"}},
        &l->error);
    return l;
  }();
  return *loaded;
}

// The functions; only code that runs on an open journal calls it, so they are there.
const SdJournal& Sd() { return *Loaded().functions; }

struct JournalCloser {
  // Lets unique_ptr close the journal on every return path of ExportRecent.
  void operator()(sd_journal* j) const { Sd().close(j); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

std::string Errno(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// The value of FIELD=value of the current entry, empty when absent.
std::string Field(sd_journal* j, const char* field) {
  const void* data = nullptr;
  size_t length = 0;
  // The data is "FIELD=value" without a terminating NUL, so length bounds it: "_PID=42" gives
  // "42".
  if (Sd().get_data(j, field, &data, &length) < 0 || !data) return {};
  std::string_view text(static_cast<const char*>(data), length);
  const size_t eq = text.find('=');
  return eq == std::string_view::npos ? std::string() : std::string(text.substr(eq + 1));
}

// Local time with six-digit microseconds and the zone offset: 1,500,000 µs in UTC gives
// "1970-01-01T00:00:01.500000+0000".
std::string FormatTime(uint64_t usec) {
  const time_t seconds = static_cast<time_t>(usec / 1000000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[64];
  char zone[16];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char out[112];
  std::snprintf(out, sizeof out, "%s.%06u%s", stamp, static_cast<unsigned>(usec % 1000000), zone);
  return out;
}

// Retries short writes and EINTR; on any other error it returns false with errno left for the
// caller's message.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ExportResult ExportRecent(const std::filesystem::path& out, std::chrono::milliseconds window,
                          const std::filesystem::path& directory, const std::function<bool()>& stop) {
  ExportResult result;
  const LoadedJournal& loaded = Loaded();
  if (!loaded.functions) {
    result.error = "cannot open the journal: " + loaded.error;
    return result;
  }
  const SdJournal* sd = &*loaded.functions;
  sd_journal* raw = nullptr;
  const int r = directory.empty() ? sd->open(&raw, SD_JOURNAL_LOCAL_ONLY)
                                  : sd->open_directory(&raw, directory.c_str(), 0);
  if (r < 0) {
    result.error = Errno("cannot open the journal", -r);
    return result;
  }
  Journal journal(raw);

  std::error_code ec;
  std::filesystem::remove(out, ec);  // a link at the name goes, its target stays
  // O_EXCL with O_NOFOLLOW makes creation fail if any entry, link or not, appears at the name
  // after the removal, instead of writing through it.
  ScopedFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    result.error = Errno("cannot create the export file", errno);
    return result;
  }

  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  const uint64_t span_us = static_cast<uint64_t>(window.count()) * 1000;
  // Start of the window, clamped at zero: a one-hour window starts 3,600,000,000 µs before now.
  const uint64_t since = now_us > span_us ? now_us - span_us : 0;

  sd->seek_realtime_usec(journal.get(), since);
  std::string chunk;
  while (sd->next(journal.get()) > 0) {
    // Checked before each entry; the buffered lines are written with errors ignored, and opened
    // stays false.
    if (stop && stop()) {
      WriteAll(fd.get(), chunk);
      result.error = "stopped";
      return result;
    }
    uint64_t usec = 0;
    // Entries before since and entries without a readable time are skipped without ending the
    // export.
    if (sd->get_realtime_usec(journal.get(), &usec) < 0 || usec < since) continue;
    std::string ident = Field(journal.get(), "SYSLOG_IDENTIFIER");
    if (ident.empty()) ident = Field(journal.get(), "_COMM");
    const std::string pid = Field(journal.get(), "_PID");
    chunk += FormatTime(usec);
    chunk += ' ';
    chunk += Field(journal.get(), "_HOSTNAME");
    chunk += ' ';
    chunk += ident;
    if (!pid.empty()) chunk += "[" + pid + "]";
    chunk += ": ";
    chunk += Field(journal.get(), "MESSAGE");
    chunk += '\n';
    ++result.entries;
    // Flushes once 64 KiB is buffered, bounding memory for long windows; entries counts lines
    // buffered as well as written.
    if (chunk.size() >= (1u << 16)) {
      if (!WriteAll(fd.get(), chunk)) {
        result.error = Errno("cannot write the export file", errno);
        return result;
      }
      chunk.clear();
    }
  }
  if (!WriteAll(fd.get(), chunk)) {
    result.error = Errno("cannot write the export file", errno);
    return result;
  }
  // opened is set only when every entry through the end was written.
  result.opened = true;
  return result;
}

}  // namespace platform::journal
