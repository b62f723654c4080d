/*
 * Works out the paths of two ini files, one per application key, under the roaming app data
 * folder. It then uses them through the shared ini cache to keep one logid counter per executable
 * and to read a sequence timestamp, and it also makes random GUID text. Both paths are built under
 * one mutex and cached only once they are non-empty, so a call made before the application key is
 * set leaves the slot open for a later call.
 */
#include "analytics_sdk/report/event_params.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/utils/ini_cache.h"
#include "analytics_sdk/report/utils/path_util.h"
#include "analytics_sdk/report/utils/utf8_string.h"
#include "analytics_sdk/report/vintor_client.h"

namespace Vintor {
namespace {

std::mutex g_paths_mutex;
std::optional<std::wstring> g_vintor_ini;  // guarded by g_paths_mutex
std::optional<std::wstring> g_qv_ini;

// Gives an empty string when either the application key or the app data folder is empty. Otherwise
// it builds folder + sub_folder + key + ".ini" and creates the parent directory on the way.
std::wstring MakeIniPath(const wchar_t* sub_folder) {
  std::wstring key = utils::Utf8ToWide(VintorClient::config().app_key);
  if (key.empty()) return std::wstring();
  std::wstring folder = utils::GetAppDataFolder();
  if (folder.empty()) return std::wstring();
  utils::AppendBackslash(folder);
  folder += sub_folder;
  std::wstring path = folder + key + L".ini";
  utils::CreateParentDirectory(path);
  return path;
}

// The mutex is held across MakeIniPath, so concurrent first callers build and create the folder
// one at a time, and each later caller gets the cached copy.
std::wstring IniPath(std::optional<std::wstring>& slot, const wchar_t* sub_folder) {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  if (slot) return *slot;
  std::wstring path = MakeIniPath(sub_folder);
  // An empty key names no file; the path is fixed only once there is one.
  if (!path.empty()) slot = path;
  return path;
}

}  // namespace

std::wstring GetVintorConfigIniPath() { return IniPath(g_vintor_ini, L"Morvane\\VintorConfig\\"); }
std::wstring GetQvConfigIniPath() { return IniPath(g_qv_ini, L"Morvane\\QvConfig\\"); }

// The section is the executable's file name, so each executable keeps its own counter in the
// shared file. A stored value that is not a number reads as 0 and restarts the count at "1"; for
// example, "41" becomes "42". Flush runs on every increment.
std::wstring IncrementLogId() {
  auto& cache = utils::IniCache::GetInstance();
  std::wstring file = GetVintorConfigIniPath();
  std::wstring section = utils::GetExeFileName();
  std::wstring value = cache.GetValue(file, section, L"logid", L"0");
  long long n = std::wcstoll(value.c_str(), nullptr, 10);
  std::wstring next = std::to_wstring(n + 1);
  cache.SetValue(file, section, L"logid", next);
  cache.Flush();
  return next;
}

std::wstring ReadSeqTime() {
  return utils::IniCache::GetInstance().GetValue(GetQvConfigIniPath(), L"seq_time", L"timestamp", L"0");
}

// Bytes 6 and 8 receive the version-4 and variant bits. The 37-byte buffer fits 32 hex digits, 4
// dashes and the terminator.
std::string NewGuidString() {
  unsigned char b[16];
  if (!DrawRandom(b, sizeof(b))) return std::string();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant
  char text[37];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

// Uses the same mutex as IniPath, so a reset never interleaves with a path being built.
void ResetIniPathsForTesting() {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  g_vintor_ini.reset();
  g_qv_ini.reset();
}

}  // namespace Vintor
