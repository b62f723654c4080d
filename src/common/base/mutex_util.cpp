#include "src/common/base/mutex_util.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/sync/named_mutex.h"

namespace base {
namespace {

struct NamedMutexTable {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<platform::NamedMutex>> handles;
};

// Never destroyed: handles still held at exit are left to the system.
NamedMutexTable& Table() {
  static auto* table = new NamedMutexTable;
  return *table;
}

std::string FullName(std::string_view name, bool global) {
  return fmt::format("{}{}", global ? "Global\\" : "", name);
}

}  // namespace

bool CreateNamedMutex(std::string_view name, bool global) {
  std::string full = FullName(name, global);
  // An existing mutex is only looked at: no handle is kept for it.
  std::optional<bool> exists = platform::NamedMutex::IsHeld(full);
  if (!exists || *exists) return true;
  platform::NamedMutex::CreateResult r = platform::NamedMutex::Create(full);
  if (!r.mutex) return true;  // existence cannot be told
  const bool existed = r.status == platform::NamedMutex::Status::kAlreadyExists;
  std::unique_ptr<platform::NamedMutex> previous;
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    previous = std::exchange(Table().handles[full], std::move(r.mutex));
  }
  return existed;  // `previous` (if any) closes outside the lock
}

bool CloseNamedMutex(std::string_view name, bool global) {
  std::string full = FullName(name, global);
  std::unique_ptr<platform::NamedMutex> handle;
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    auto it = Table().handles.find(full);
    if (it == Table().handles.end()) return false;
    handle = std::move(it->second);
    Table().handles.erase(it);
  }
  return true;
}

}  // namespace base
