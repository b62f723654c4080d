/*
 * Writes the program's uninstall entry, either the full product's or the engine-only one, with an
 * uninstaller command in the engine component's folder. It then registers a URL scheme whose
 * handler is the launcher in that same folder.
 */
#include "src/impl/uninstall_entry.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/machine/win_path.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/setting_switch.h"
#include "src/common/base/url_util.h"

namespace {
constexpr wchar_t kPublisher[] = L"Morvane Interactive Co., Ltd.";
}

bool RegisterUninstall(const std::wstring& version, bool engine_only) {
  const std::wstring folder = MultiInst::GetInstance().GetComponentPath(kComponentEmulator, false);
  const std::wstring uninstaller = platform::machine::winpath::Join(folder, L"Uninstall.exe");
  const std::wstring uninstall_string =
      fmt::format(L"\"{}\" --{}={} --{}={}", uninstaller, L"oem-uninstall", 0, L"uninstall-entry", engine_only ? 1 : 2);
  const bool entry = WriteUninstallEntry(engine_only ? L"Cobblet-ms" : L"Playnook", uninstall_string, uninstaller,
                                         engine_only ? L"墨帆星仓-移动应用引擎" : L"墨帆玩舍", version, kPublisher);
  const bool scheme = base::RegisterUrlProtocol(L"Playnook", L"Cobblet class",
                                                platform::machine::winpath::Join(folder, L"PlaynookLauncher.exe"));
  // Both calls have run by now, so a failed entry still leaves the scheme registered.
  return entry && scheme;
}
