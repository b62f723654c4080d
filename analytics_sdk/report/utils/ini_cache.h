// The process-wide ini cache: values are read from their file once, then served from memory;
// Flush writes every cached value back.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/files/path.h"

namespace Vintor::utils {

class IniCache {
 public:
  static IniCache& GetInstance();

  std::wstring GetValue(const std::wstring& file, const std::wstring& section,
                        const std::wstring& key, const std::wstring& default_value);
  void SetValue(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                const std::wstring& value);
  void Flush();

  // Forgets every cached value and file (tests only: a test's machine root is its own).
  void ClearForTesting();

 private:
  IniCache() = default;
  std::mutex mutex_;
  std::mutex write_mutex_;  // one flush at a time
  // Each file's native path, found at its first flush; guarded by write_mutex_.
  std::map<std::wstring, platform::files::NativePath> natives_;
  std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, std::wstring>>> values_;
};

}  // namespace Vintor::utils
