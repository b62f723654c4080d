/*
 * Keeps one process-wide table of resources keyed by (type, id), filled at static-initialisation
 * time by ResourceRegistrar from generated tables of embedded byte ranges. Tests can hide an entry
 * or swap in bytes they own, and can restore it later, with all access under one mutex.
 * FindResource returns a span into either the embedded bytes or the override's owned string.
 */
#include "platform/resources/resources.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform::resources {
namespace {

struct Entry {
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
  std::string owned;  // bytes of a test override
  bool embedded = false;
  bool overridden = false;
  bool hidden = false;
};

struct Table {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Entry> entries;
};

Table& GetTable() {
  static Table* table = new Table;  // never destroyed: lookups may run during exit
  return *table;
}

}  // namespace

ResourceRegistrar::ResourceRegistrar(const EmbeddedResource* table, std::size_t count) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  for (std::size_t i = 0; i < count; ++i) {
    // operator[] creates the entry if needed; a later table with the same type and id replaces the
    // byte range.
    Entry& e = t.entries[{table[i].type, table[i].id}];
    e.begin = table[i].begin;
    e.end = table[i].end;
    e.embedded = true;
  }
}

std::optional<std::span<const std::uint8_t>> FindResource(std::string_view type, std::string_view id) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.entries.find({std::string(type), std::string(id)});
  if (it == t.entries.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.hidden) return std::nullopt;
  // The span points into owned, so it stays valid only until the next override or restore of this
  // entry.
  if (e.overridden) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(e.owned.data()), e.owned.size());
  }
  return std::span<const std::uint8_t>(e.begin, static_cast<std::size_t>(e.end - e.begin));
}

void OverrideResourceForTesting(std::string_view type, std::string_view id, std::optional<std::string> bytes) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  // Creates an entry when none is embedded; it is left with embedded false, which makes Restore
  // erase it.
  Entry& e = t.entries[std::make_pair(std::string(type), std::string(id))];
  e.hidden = !bytes;
  e.overridden = bytes.has_value();
  e.owned = bytes ? std::move(*bytes) : std::string();
}

void RestoreResourceForTesting(std::string_view type, std::string_view id) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.entries.find(std::make_pair(std::string(type), std::string(id)));
  if (it == t.entries.end()) return;
  // Entries that only an override created are removed, so the resource is absent again.
  if (!it->second.embedded) {
    t.entries.erase(it);
    return;
  }
  it->second.hidden = false;
  it->second.overridden = false;
  it->second.owned.clear();
}

}  // namespace platform::resources
