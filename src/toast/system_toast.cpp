/*
 * Shows a two-line system toast and initialises the toast kit lazily on first use. The app name
 * and user-model id are set before Initialize. If initialisation fails, every later ShowToast only
 * logs and returns.
 */
#include "src/toast/system_toast.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/toast/toast_kit.h"
#include "src/common/base/app_logger.h"

namespace system_toast {
namespace {

std::atomic<bool> g_initialised{false};

}  // namespace

void InitToast() {
  const std::wstring name = fmt::format(L"{}安装器", L"墨帆玩舍");
  platform::toast::SetAppName(name);
  platform::toast::SetAppUserModelId(name);
  g_initialised = platform::toast::Initialize();
}

void ShowToast(const std::wstring& title, const std::wstring& body) {
  static std::once_flag once;
  // call_once runs InitToast once even when toasts come from several threads; concurrent callers
  // wait until it has finished.
  std::call_once(once, InitToast);
  if (!g_initialised.load()) {
    APP_LOG("WinToast::initialize fail");
    return;
  }
  if (platform::toast::ShowTwoLineToast(title, body) == 0) APP_LOG("showToast fail");
}

}  // namespace system_toast
