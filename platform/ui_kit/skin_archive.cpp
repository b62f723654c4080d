/*
 * Unpacks a zip archive held in memory into one process-wide table that maps member names to their
 * bytes, guarded by a reader-writer lock. LoadSkinArchive builds the new table without holding the
 * lock and swaps it in under an exclusive lock, so lookups never see a half-loaded skin. Lookups
 * and the loaded flag take a shared lock. Every name, whether stored or asked for, passes through
 * NormaliseName, so both sides compare in the same form.
 */
#include "platform/ui_kit/skin_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace ui {
namespace {

struct Skin {
  std::shared_mutex mutex;
  bool loaded = false;
  std::map<std::string, std::string> members;  // normalised name -> bytes
};

Skin& TheSkin() {
  // Allocated once and never freed, so it stays usable even from static destructors at shutdown.
  static Skin* skin = new Skin;
  return *skin;
}

// Backslashes become '/', only ASCII A-Z are lowered, then leading "./" pairs and then leading '/'
// are cut: "./\\IMG\\A.png" becomes ".//img/a.png", then "/img/a.png", then "img/a.png".
std::string NormaliseName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  while (out.rfind("./", 0) == 0) out.erase(0, 2);
  while (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

bool LoadSkinArchive(std::span<const std::uint8_t> zip_bytes) {
  std::map<std::string, std::string> members;
  bool ok = !zip_bytes.empty();
  if (ok) {
    // The archive reads from our own copy, so the caller's buffer may go away at once.
    std::string copy(reinterpret_cast<const char*>(zip_bytes.data()), zip_bytes.size());
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_format_zip(a.get());
    archive_read_support_filter_none(a.get());
    if (archive_read_open_memory(a.get(), copy.data(), copy.size()) != ARCHIVE_OK) {
      ok = false;
    } else {
      archive_entry* entry = nullptr;
      int r;
      while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        // Directories and other non-regular entries are skipped and never appear in the table.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const char* path = archive_entry_pathname(entry);
        if (!path) continue;
        std::string data;
        char buf[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
        // A negative read ends the whole load as a failure; zero means the member's data is
        // complete.
        if (n < 0) {
          ok = false;
          break;
        }
        // If two entries normalise to the same name, the later entry's bytes win.
        members[NormaliseName(path)] = std::move(data);
      }
      // Any header result other than end of archive marks failure, even when some members were
      // already read.
      if (r != ARCHIVE_EOF && r != ARCHIVE_OK) ok = false;
    }
    // An archive with no regular files counts as a failure.
    if (members.empty()) ok = false;
  }
  // Failure still replaces the previous skin, leaving no skin loaded and an empty table.
  Skin& skin = TheSkin();
  std::unique_lock lock(skin.mutex);
  skin.loaded = ok;
  skin.members = ok ? std::move(members) : std::map<std::string, std::string>{};
  return ok;
}

bool HasSkinArchive() {
  Skin& skin = TheSkin();
  std::shared_lock lock(skin.mutex);
  return skin.loaded;
}

bool SkinResourceExists(std::string_view name) {
  Skin& skin = TheSkin();
  std::shared_lock lock(skin.mutex);
  return skin.members.count(NormaliseName(name)) != 0;
}

std::optional<std::string> ReadSkinResource(std::string_view name) {
  Skin& skin = TheSkin();
  std::shared_lock lock(skin.mutex);
  auto it = skin.members.find(NormaliseName(name));
  if (it == skin.members.end()) return std::nullopt;
  return it->second;
}

void UnloadSkinArchive() {
  Skin& skin = TheSkin();
  std::unique_lock lock(skin.mutex);
  skin.loaded = false;
  skin.members.clear();
}

}  // namespace ui
