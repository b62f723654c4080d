#include "platform/ui_kit/folder_picker.h"

#include <mutex>

namespace ui {
namespace {

// Without a desktop dialog the picker answers "cancelled".
class NoFolderPicker : public FolderPicker {
 public:
  std::optional<std::wstring> PickFolder(Window*, std::wstring_view) override { return std::nullopt; }
};

std::mutex& PickerMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::unique_ptr<FolderPicker>& Current() {
  static auto* picker = new std::unique_ptr<FolderPicker>;
  return *picker;
}

}  // namespace

std::unique_ptr<FolderPicker> MakeDefaultFolderPicker();

FolderPicker& GetFolderPicker() {
  std::lock_guard lock(PickerMutex());
  if (!Current()) Current() = MakeDefaultFolderPicker();
  if (!Current()) Current() = std::make_unique<NoFolderPicker>();
  return *Current();
}

void SetFolderPicker(std::unique_ptr<FolderPicker> picker) {
  std::lock_guard lock(PickerMutex());
  Current() = std::move(picker);
}

std::unique_ptr<FolderPicker> MakeDefaultFolderPicker() { return nullptr; }

}  // namespace ui
