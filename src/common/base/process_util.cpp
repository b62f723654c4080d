/*
 * Finds processes by executable name through the platform process list, measures one process's CPU
 * share against the whole system's, and reads the user's locale from the environment. The CPU
 * sampler keeps the previous system and process times in a caller-owned ProcessCpuSampler, so each
 * call measures the interval since the last sample taken. Both locale functions parse the
 * environment again on every call and fall back to kDefaultValue for any part that is missing or
 * invalid.
 */
#include "src/common/base/process_util.h"

#include <cstdlib>

#include "platform/process/process_list.h"
#include "platform/text/text.h"

namespace base {
namespace {

constexpr wchar_t kDefaultValue[] = L"DEFAULT_VALUE";

// The user's locale name ("zh_CN.UTF-8@x" -> language "zh", country "CN").
struct LocaleParts {
  std::string language, country;
};

LocaleParts UserLocale() {
  const char* value = nullptr;
  // The first non-empty variable wins, in this order; when none is set, both parts stay empty.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      value = v;
      break;
    }
  }
  LocaleParts parts;
  if (!value) return parts;
  std::string name(value);
  // Drops the codeset and modifier, so "zh_CN.UTF-8@x" becomes "zh_CN"; a name with neither
  // character gives npos, and substr keeps it whole.
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return parts;
  // Splits at the first underscore or hyphen; "en" alone gives language "en" and an empty country.
  size_t sep = name.find_first_of("_-");
  parts.language = name.substr(0, sep);
  if (sep != std::string::npos) parts.country = name.substr(sep + 1);
  // Only two or three ASCII letters pass, so "es_419" keeps language "es" and clears the country.
  auto letters = [](const std::string& s) {
    if (s.size() < 2 || s.size() > 3) return false;
    for (char c : s) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
  };
  if (!letters(parts.language)) parts.language.clear();
  if (!letters(parts.country)) parts.country.clear();
  return parts;
}

}  // namespace

std::vector<platform::process::Process> OpenProcessesByName(std::wstring_view exe_name) {
  std::vector<platform::process::Process> out;
  for (uint32_t pid : platform::process::FindProcessesByName(exe_name)) {
    if (auto p = platform::process::Process::Open(pid)) out.push_back(std::move(*p));
  }
  return out;
}

uint32_t IsProcessRunning(std::wstring_view exe_name) {
  std::vector<uint32_t> pids = platform::process::FindProcessesByName(exe_name);
  return pids.empty() ? 0 : pids.front();
}

int GetProcessCpuUsage(ProcessCpuSampler* s) {
  // Only the thread that raises busy from 0 samples; concurrent callers skip to returning the
  // stored usage_percent, and every caller lowers busy again at the end.
  if (s->busy.fetch_add(1) == 0) {
    const uint64_t now = platform::process::TickCount64();
    // Samples at most once every 250 ms. The first call (last_tick 0) only records the baseline,
    // so the usage stays -1 until a second sample.
    if (s->last_tick == 0 || now - s->last_tick > 250) {
      auto sys = platform::process::GetSystemTimes();
      auto proc = platform::process::GetProcessTimes(s->process_id);
      if (sys && proc) {
        if (s->last_tick != 0) {
          // Kernel plus user time of all processors and of the process since the last sample: a
          // system delta of 4000 and a process delta of 1000 give 25 percent.
          uint64_t system_delta = (sys->kernel + sys->user) - (s->last_system_kernel + s->last_system_user);
          uint64_t process_delta = (proc->kernel + proc->user) - (s->last_process_kernel + s->last_process_user);
          // A zero system delta keeps the previous percentage rather than dividing by zero.
          if (system_delta != 0) {
            s->usage_percent = static_cast<int32_t>(static_cast<double>(process_delta) * 100.0 /
                                                    static_cast<double>(system_delta));
          }
        }
        // The baselines move only when both time queries succeeded; a failed query leaves them and
        // last_tick alone, so the next call tries again.
        s->last_system_kernel = sys->kernel;
        s->last_system_user = sys->user;
        s->last_process_kernel = proc->kernel;
        s->last_process_user = proc->user;
        s->last_tick = now;
      }
    }
  }
  int result = s->usage_percent;
  s->busy.fetch_sub(1);
  return result;
}

std::wstring GetUserCountryCode() {
  LocaleParts p = UserLocale();
  // The country is upper-cased, so "cn" reads "CN".
  return p.country.empty() ? kDefaultValue : platform::text::ToUpper(platform::text::Utf8ToWide(p.country));
}

std::wstring GetUserLocaleName() {
  LocaleParts p = UserLocale();
  // Lower-cases the language and joins it to the country with a hyphen: "ZH_cn" gives "zh-CN", and
  // a locale with no usable parts gives "DEFAULT_VALUE-DEFAULT_VALUE".
  std::wstring language = p.language.empty() ? kDefaultValue : platform::text::ToLower(platform::text::Utf8ToWide(p.language));
  return language + L"-" + GetUserCountryCode();
}

}  // namespace base
