/*
 * Undoes an abandoned install by running Uninstall.exe from the emulator component's folder with
 * cancel-install=1 and force-uninstall=1 and waiting for it to end; when that file is absent, only
 * a log line is written.
 */
#include "src/tool/cancel_install.h"

#include "platform/files/file_info.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/command_line_util.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/shell_util.h"

void Uninstall() {
  const std::wstring params = base::BuildCommandLine({{"cancel-install", "1"}, {"force-uninstall", "1"}});
  const std::wstring folder = MultiInst::GetInstance().GetComponentPath(kComponentEmulator, false);
  const std::wstring uninstaller = platform::machine::winpath::Join(folder, L"Uninstall.exe");
  if (!platform::files::Exists(uninstaller)) {
    APP_LOG("uninstaller not exist.");
    return;
  }
  base::ShellExecuteAndWait(uninstaller, params, nullptr, false, folder, base::kSwShowNormal, 0);
}
