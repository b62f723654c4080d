/*
 * Finds the running executable's path and the folder of the module that holds this code. It also
 * splits a path into its file name and its stem with plain string searches.
 */
#include "src/common/base/exe_path.h"

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace base {

std::wstring GetExePath() { return platform::process::CurrentExePath(); }

std::wstring GetCachedExePath() {
  // This is a function-local static, so it is set once, on the first call, in a thread-safe way.
  // Later calls return that same text.
  static const std::wstring path = GetExePath();
  return path;
}

std::wstring FileNameOfPath(const std::wstring& path) {
  // A path that ends in a separator gives an empty file name. A path with no separator is returned
  // whole.
  size_t pos = path.find_last_of(L"\\/");
  return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

std::wstring StemOfFileName(const std::wstring& file_name) {
  // Only the last dot counts, so "archive.tar.gz" gives "archive.tar". A name without a dot is
  // returned unchanged.
  size_t dot = file_name.rfind(L'.');
  return dot == std::wstring::npos ? file_name : file_name.substr(0, dot);
}

std::wstring GetExeFileName() { return FileNameOfPath(GetExePath()); }

std::wstring GetExeStem() { return StemOfFileName(GetExeFileName()); }

std::wstring GetCurrentModuleDir() {
  // The address of this static lives in the module that holds this code, so ModulePathOf finds
  // that module and not the executable.
  static const int kAnchor = 0;
  const auto module = platform::process::ModulePathOf(&kAnchor);
  if (module.empty()) return {};
  const auto dir = module.parent_path();
  if (auto win = platform::machine::ToWindowsPath(dir)) {
    std::wstring w = *win;
    while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    return w;
  }
  return platform::text::Utf8ToWide(dir.string());
}

}  // namespace base
