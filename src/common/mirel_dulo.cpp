/*
 * Loads a device-id library found next to this module or next to the executable, calls its two
 * exports, and caches what they return. MirelDll holds the library state behind init_mutex_ and
 * id_mutex_. Init loads the library through Load and calls the export a1 once with a JSON object
 * of parameters. GetId calls the export b, but only after Init has succeeded. MirelDulo adds
 * process-wide steps: InitMirel tries the module folder first and then the executable's folder,
 * GetMirelId caches the id text, and isDulo decides from the channel type whether the id is
 * reported at all.
 */
#include "src/common/mirel_dulo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

#include "platform/dynlib/dynamic_library.h"
#include "platform/files/file_info.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/device_id.h"
#include "src/common/base/exe_path.h"
#include "src/common/sysinfo/sdk_channel.h"

using platform::files::NativePath;

namespace mirel_dulo {
namespace {

using InitFn = int32_t (*)(const char*, const char*, const char*, const char*, const char*, uint8_t);
using GetIdFn = int32_t (*)(const char*, char*, int32_t);

// Longest path accepted, in characters: an executable path this long or longer is refused, and a
// given folder is cut to one less.
constexpr size_t kMaxPath = 1024;

// A folder given as a Windows path or as native path text.
NativePath NativeFolder(const std::wstring& folder) {
  // A text with a drive letter goes through the Windows-path conversion; any other text is taken
  // as UTF-8 native path text.
  if (platform::machine::winpath::DriveLetter(folder)) return platform::files::ToNative(folder);
  return NativePath(platform::text::WideToUtf8(folder));
}

// Folder texts and library paths depend only on where the process runs and on the machine
// root, so each is resolved once per root; the file itself is looked for on every attempt.
class PathMemo {
 public:
  // The type that `resolve` returns picks the map: a NativePath goes to libraries_ and anything
  // else to folders_, so `resolve` must return NativePath or std::wstring. `resolve` runs while
  // mu_ is held and only on a miss, so each key is resolved once per root.
  template <typename Fn>
  auto Get(const std::wstring& key, Fn resolve) {
    std::string root = platform::machine::MachineRoot().string();
    std::lock_guard<std::mutex> lock(mu_);
    // A different machine root makes every remembered entry stale, so both maps are emptied before
    // the lookup.
    if (root != root_) {
      root_ = std::move(root);
      folders_.clear();
      libraries_.clear();
    }
    using Value = decltype(resolve());
    auto& map = Slot<Value>();
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(key, resolve()).first;
    return it->second;
  }

 private:
  template <typename Value>
  std::map<std::wstring, Value>& Slot() {
    if constexpr (std::is_same_v<Value, NativePath>) return libraries_;
    else return folders_;
  }
  std::mutex mu_;
  std::string root_;
  std::map<std::wstring, std::wstring> folders_;
  std::map<std::wstring, NativePath> libraries_;
};

PathMemo& Paths() {
  // Allocated and never freed, so lookups made during static destruction still find a live object.
  static auto* memo = new PathMemo;  // never destroyed
  return *memo;
}

std::mutex g_bridge_init_mutex;
bool g_bridge_init_done = false;  // guarded by g_bridge_init_mutex
std::mutex g_id_cache_mutex;
std::string g_id_cache;  // guarded by g_id_cache_mutex

}  // namespace

const std::string& MirelAppKey() {
  // Read once per process. The environment value is used only when it is exactly 16 characters
  // long; any other length, or no variable at all, gives the built-in default.
  static const std::string key = [] {
    const char* v = std::getenv("PLAYNOOK_MIREL_APP_KEY");
    return std::string(v && std::strlen(v) == 16 ? v : "PN7K2Q9X4M1R8T3W");
  }();
  return key;
}

MirelDll& MirelDll::GetInstance() {
  static MirelDll* holder = new MirelDll;  // never destroyed
  return *holder;
}

void* MirelDll::Load(const std::wstring* folder, int32_t* result) {
  // Once a load has succeeded, later calls report success and ignore `folder`, whatever it names.
  if (loaded_) {
    *result = kMirelOk;
    return this;
  }
  if (!folder) {
    *result = kMirelNoFolder;
    return nullptr;
  }
  std::wstring dir;
  if (folder->empty()) {
    // An empty folder means the executable's own folder. The executable path is memoised under the
    // key "exe".
    std::wstring exe = Paths().Get(L"exe", [] { return base::GetExePath(); });
    if (exe.empty() || exe.size() >= kMaxPath) {
      *result = kMirelNoExePath;
      return nullptr;
    }
    // Either separator counts. For example, "C:\app\bin\x.exe" gives dir "C:\app\bin". A path with
    // no separator at all is refused.
    size_t sep = exe.find_last_of(L"\\/");
    if (sep == std::wstring::npos) {
      *result = kMirelNoSeparator;
      return nullptr;
    }
    dir = exe.substr(0, sep);
  } else {
    dir = folder->substr(0, std::min(folder->size(), kMaxPath - 1));
  }
  // The library path is memoised per folder text. The file check below still runs on every
  // attempt, so a file that appears later is found.
  const NativePath library = Paths().Get(dir, [&dir] { return NativeFolder(dir) / "mirel.dll"; });
  if (!library.is_absolute() || !platform::files::IsFile(library)) {
    *result = kMirelNotFound;
    return nullptr;
  }
  auto lib = platform::dynlib::DynamicLibrary::Load(library);
  if (!lib.loaded()) {
    *result = kMirelLoadFailed;
    return nullptr;
  }
  // Either export may be missing here. Init checks a1_ and GetId checks b_ before calling.
  a1_ = lib.Symbol("a1");
  b_ = lib.Symbol("b");
  loaded_ = true;
  *result = kMirelOk;
  return this;
}

int32_t MirelDll::Init(const std::map<std::string, std::string>& params, uint8_t flag, const std::wstring* folder) {
  std::lock_guard<std::mutex> lock(init_mutex_);
  // Init is serialised by init_mutex_. After one success, later calls return kMirelOk at once and
  // ignore their arguments.
  if (initialised_) return kMirelOk;
  int32_t result = kMirelOk;
  Load(folder, &result);
  if (result != kMirelOk) return result;
  if (!a1_) return kMirelNoInitExport;
  // With no parameters an empty string is passed, not "{}".
  std::string json = params.empty() ? std::string() : MapToJson(params);
  auto init = reinterpret_cast<InitFn>(a1_);
  // A nonzero return leaves initialised_ false, so a later Init calls the export again; the
  // library itself stays loaded.
  if (init(MirelAppKey().c_str(), nullptr, "", json.c_str(), "", flag) != 0) return kMirelInitFailed;
  app_key_ = MirelAppKey();
  initialised_ = true;
  return kMirelOk;
}

const char* MirelDll::GetId() {
  std::lock_guard<std::mutex> lock(id_mutex_);
  // The export is asked only while id_ is still empty. A failed call leaves it empty, so the next
  // GetId tries again.
  if (initialised_ && id_[0] == '\0' && loaded_ && b_) {
    char buffer[70] = {};
    auto get = reinterpret_cast<GetIdFn>(b_);
    // The buffer size passed matches id_, which is 70 bytes, so the whole answer fits the copy
    // below.
    if (get(app_key_.c_str(), buffer, 70) == 0) {
      std::memcpy(id_, buffer, sizeof(id_));
      id_[sizeof(id_) - 1] = '\0';  // a library that fills every byte still ends the text
    }
  }
  return id_;
}

void MirelDll::ResetForTesting() {
  // Takes init_mutex_ before id_mutex_. Init and GetId each hold only one of the two, so this
  // order cannot deadlock with them.
  std::lock_guard<std::mutex> a(init_mutex_);
  std::lock_guard<std::mutex> b(id_mutex_);
  initialised_ = false;
  loaded_ = false;
  a1_ = b_ = nullptr;
  std::memset(id_, 0, sizeof(id_));
  app_key_.clear();
}

bool MirelDulo::isDulo() {
  // Decided once per process: every channel type except 1 counts as dulo.
  static const bool dulo = sdk_channel::GetDuloChannelInterface()->GetChannelInfo().type != 1;
  static std::once_flag logged;
  // Logs the decision only on the first call, and reads the channel type again for the log line.
  std::call_once(logged, [] {
    APP_LOG("[{}]process \"{}\" isDulo: {}, sdk_channel: {}", "mirel_dulo::MirelDulo::isDulo",
            platform::text::WideToUtf8(base::GetExePath()), dulo ? "true" : "false",
            sdk_channel::GetDuloChannelInterface()->GetChannelInfo().type);
  });
  return dulo;
}

bool MirelDulo::InitMirel() {
  std::lock_guard<std::mutex> lock(g_bridge_init_mutex);
  if (g_bridge_init_done) return true;
  // First attempt: the current module's folder, with the device GUID as a parameter and flag 1. If
  // the library loaded but a1 failed, the fallback below reuses that same library, because Load
  // ignores its folder once loaded.
  std::wstring folder = Paths().Get(L"module", [] { return base::GetCurrentModuleDir(); });
  int32_t result = MirelDll::GetInstance().Init({{"GUID", base::pral_guid::GetDeviceGuid()}}, 1, &folder);
  if (result != kMirelOk) {
    std::wstring empty;
    // Second attempt: an empty folder, which means the executable's folder, with no parameters and
    // flag 0.
    result = MirelDll::GetInstance().Init({}, 0, &empty);
  }
  // Only a success is remembered. After a failure, the next call runs both attempts again.
  g_bridge_init_done = result == kMirelOk;
  return g_bridge_init_done;
}

std::string MirelDulo::GetMirelId() {
  {
    std::lock_guard<std::mutex> lock(g_id_cache_mutex);
    // Only a non-empty id is served from the cache. An empty one, from a failed export call, is
    // fetched again next time.
    if (!g_id_cache.empty()) return g_id_cache;
  }
  // InitMirel runs without g_id_cache_mutex held, so the two locks are never nested here.
  if (!InitMirel()) return {};
  std::lock_guard<std::mutex> lock(g_id_cache_mutex);
  g_id_cache = MirelDll::GetInstance().GetId();
  return g_id_cache;
}

// Dulo processes report an empty id and never load the library.
std::string MirelDulo::GetChannelMirelId() { return isDulo() ? std::string() : GetMirelId(); }

std::string MirelDulo::GetChannelGuid() {
  // Its result is unused. The call makes the one-time isDulo log line appear if it has not
  // appeared yet.
  isDulo();
  return base::pral_guid::GetDeviceGuid();
}

void MirelDulo::ResetForTesting() {
  {
    std::lock_guard<std::mutex> lock(g_bridge_init_mutex);
    g_bridge_init_done = false;
  }
  std::lock_guard<std::mutex> lock(g_id_cache_mutex);
  g_id_cache.clear();
}

std::string JsonEscape(const std::string& text) {
  // Fast path: a text with no quote, backslash or control byte from 1 to 31 is returned unchanged.
  if (text.empty()) return text;
  bool special = false;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || (c >= 1 && c <= 31)) {
      special = true;
      break;
    }
  }
  if (!special) return text;
  std::string out;
  out.reserve(text.size() * 2 + 1);
  for (unsigned char c : text) {
    // On this escaping path the output ends at the first zero byte.
    if (c == 0) break;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 32) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Pairs come out in the map's key order. Only values are escaped; keys are inserted as they are.
// For example, {GUID: a"b} gives {"GUID":"a\"b"}.
std::string MapToJson(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    // The output holds more than "{" only after the first pair, so a comma goes before every pair
    // but the first.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":\"" + JsonEscape(value) + "\"";
  }
  return out + "}";
}

}  // namespace mirel_dulo
