// The folder picker behind an interface: the default asks the desktop (zenity), tests inject
// an answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui_kit/window.h"

namespace ui {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // A chosen folder as a Windows path, or nullopt when cancelled or when the folder lies on
  // no drive of the machine.
  virtual std::optional<std::wstring> PickFolder(Window* owner, std::wstring_view title) = 0;
};

// The picker in use (the default one unless replaced).
FolderPicker& GetFolderPicker();
// Replaces the picker (nullptr restores the default).
void SetFolderPicker(std::unique_ptr<FolderPicker> picker);

}  // namespace ui
