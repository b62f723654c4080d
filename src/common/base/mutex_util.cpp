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
  std::map<std::string, std::unique_ptr<platform::sync::NamedMutex>> handles;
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

NamedMutexResult CreateNamedMutexChecked(std::string_view name, bool global, int* error) {
  std::string full = FullName(name, global);
  if (error) *error = 0;
  // An existing mutex is only looked at: no handle is kept for it.
  if (platform::sync::NamedMutex::IsHeld(full).value_or(false)) return NamedMutexResult::kAlreadyExists;
  platform::sync::NamedMutex::CreateResult r = platform::sync::NamedMutex::Create(full);
  if (r.status == platform::sync::NamedMutex::Status::kError) {
    if (error) *error = r.error;
    return NamedMutexResult::kError;
  }
  // Made by another process between the look and the create: the handle is kept all the same.
  const NamedMutexResult result = r.status == platform::sync::NamedMutex::Status::kCreated
                                      ? NamedMutexResult::kCreated
                                      : NamedMutexResult::kAlreadyExists;
  std::unique_ptr<platform::sync::NamedMutex> previous;
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    previous = std::exchange(Table().handles[full], std::move(r.mutex));
  }
  return result;  // `previous` (if any) closes outside the lock
}

bool CreateNamedMutex(std::string_view name, bool global) {
  return CreateNamedMutexChecked(name, global) != NamedMutexResult::kCreated;
}

bool CloseNamedMutex(std::string_view name, bool global) {
  std::string full = FullName(name, global);
  std::unique_ptr<platform::sync::NamedMutex> handle;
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
