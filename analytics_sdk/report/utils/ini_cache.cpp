/*
 * Caches INI values by file, section and key under one mutex: a miss reads the file once and
 * stores the result, after which reads and SetValue touch only the map. Flush copies the map and
 * writes each cached file under a separate write lock.
 */
#include "analytics_sdk/report/utils/ini_cache.h"

#include <vector>

#include "analytics_sdk/report/utils/ini_file.h"
#include "analytics_sdk/report/utils/path_util.h"

namespace Vintor::utils {

IniCache& IniCache::GetInstance() {
  static IniCache* instance = new IniCache();  // never destroyed: used until exit
  return *instance;
}

std::wstring IniCache::GetValue(const std::wstring& file, const std::wstring& section,
                                const std::wstring& key, const std::wstring& default_value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto f = values_.find(file);
  if (f != values_.end()) {
    auto s = f->second.find(section);
    if (s != f->second.end()) {
      auto k = s->second.find(key);
      if (k != s->second.end()) return k->second;
    }
  }
  // A miss stores what was read, including the default when the key is absent, so a later call for
  // the same key with another default still gets the first value.
  std::wstring value = ReadProfileString(file, section, key, default_value);
  // What a buffer of 259 characters holds besides its terminating zero.
  if (value.size() > 258) value.resize(258);
  values_[file][section][key] = value;
  return value;
}

void IniCache::SetValue(const std::wstring& file, const std::wstring& section,
                        const std::wstring& key, const std::wstring& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[file][section][key] = value;
}

void IniCache::Flush() {
  // The files are written outside the cache's lock, so readers never wait for the disk.
  std::lock_guard<std::mutex> writing(write_mutex_);
  decltype(values_) snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = values_;
  }
  for (const auto& [file, sections] : snapshot) {
    // Values cached under an empty file name stay in memory but are never written.
    if (file.empty()) continue;
    std::vector<ProfileEntry> entries;
    for (const auto& [section, keys] : sections) {
      for (const auto& [key, value] : keys) entries.push_back({section, key, value});
    }
    auto native = natives_.find(file);
    // Each file's native path is computed once and kept in natives_, which only Flush and
    // ClearForTesting touch, both under write_mutex_.
    if (native == natives_.end()) native = natives_.emplace(file, NativePath(file)).first;
    WriteNativeProfileStrings(native->second, entries);
  }
}

void IniCache::ClearForTesting() {
  std::lock_guard<std::mutex> writing(write_mutex_);
  natives_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  values_.clear();
}

}  // namespace Vintor::utils
