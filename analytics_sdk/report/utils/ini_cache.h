// The process-wide ini cache: values are read from their file once, then served from memory;
// Flush writes every cached value back.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace Vintor::utils {

class IniCache {
 public:
  static IniCache& GetInstance();

  std::wstring GetValue(const std::wstring& file, const std::wstring& section,
                        const std::wstring& key, const std::wstring& default_value);
  void SetValue(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                const std::wstring& value);
  void Flush();
  // Marks the cache for a flush by a background thread (FlushIfRequested).
  void RequestFlush();
  void FlushIfRequested();

  // Forgets every cached value (tests only).
  void ClearForTesting();

 private:
  IniCache() = default;
  std::mutex mutex_;
  bool flush_requested_ = false;  // guarded by mutex_
  std::mutex write_mutex_;        // one flush at a time
  std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, std::wstring>>> values_;
};

}  // namespace Vintor::utils
