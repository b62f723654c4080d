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

// The desktop's folder dialog: `zenity --file-selection --directory` run by argument vector,
// as the invoking user when the process is root (a dialog never runs as root). While it is
// open the owner takes no input and the loop goes on delivering posts and timers.
class ZenityFolderPicker : public FolderPicker {
 public:
  explicit ZenityFolderPicker(std::string program = "zenity") : program_(std::move(program)) {}
  std::optional<std::wstring> PickFolder(Window* owner, std::wstring_view title) override;

 private:
  std::string program_;
};

// The picker in use (ZenityFolderPicker unless replaced).
FolderPicker& GetFolderPicker();
// Replaces the picker (nullptr restores the default).
void SetFolderPicker(std::unique_ptr<FolderPicker> picker);

}  // namespace ui
