/*
 * Holds one process-wide folder picker behind a mutex. The first request creates a
 * ZenityFolderPicker when none is set. SetFolderPicker replaces it, and clearing it makes the next
 * request build a fresh default.
 */
#include "platform/ui_kit/folder_picker.h"

#include <mutex>

namespace ui {
namespace {

std::mutex& PickerMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::unique_ptr<FolderPicker>& Current() {
  static auto* picker = new std::unique_ptr<FolderPicker>;
  return *picker;
}

}  // namespace

FolderPicker& GetFolderPicker() {
  std::lock_guard lock(PickerMutex());
  if (!Current()) Current() = std::make_unique<ZenityFolderPicker>();
  return *Current();
}

void SetFolderPicker(std::unique_ptr<FolderPicker> picker) {
  std::lock_guard lock(PickerMutex());
  Current() = std::move(picker);
}

}  // namespace ui
