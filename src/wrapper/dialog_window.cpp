/*
 * Builds the creation parameters shared by the installer's dialogs and sets their icon from the
 * program's resources.
 */
#include "src/wrapper/dialog_window.h"

#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "src/global_config.h"

namespace dialog_window {

ui::CreateParams Params(ui::WindowHandle parent) {
  ui::CreateParams params;
  params.parent = parent;
  const std::string name = GlobalConfig::GetInstance().DisplayName();
  params.title = name.empty() ? std::wstring(L"墨帆玩舍") : platform::text::Utf8ToWide(name);
  params.visible = true;
  return params;
}

void SetProgramIcon(ui::Window& window) {
  // When the resource is absent, the window's icon is left unchanged.
  if (auto icon = platform::resources::FindResource("ICON", "101")) window.SetIconFromBytes(*icon);
}

}  // namespace dialog_window
