#include "platform/toast/toast_kit.h"

#include <libnotify/notify.h>

#include <atomic>
#include <mutex>

#include "platform/text/text.h"

namespace platform::toast {
namespace {

std::mutex g_mu;
std::string g_app_name = "toast";
std::atomic<int64_t> g_next_id{1};

}  // namespace

void SetAppName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_app_name = text::WideToUtf8(name);
}

void SetAppUserModelId(const std::wstring&) {}  // libnotify names the application only

bool Initialize() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!notify_init(g_app_name.c_str())) return false;
  // A notification service must answer; without one every show would fail.
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol_version = nullptr;
  bool ok = notify_get_server_info(&name, &vendor, &version, &protocol_version);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(protocol_version);
  return ok;
}

int64_t ShowTwoLineToast(const std::wstring& first_line, const std::wstring& second_line) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!notify_is_initted()) return 0;
  NotifyNotification* n = notify_notification_new(text::WideToUtf8(first_line).c_str(),
                                                   text::WideToUtf8(second_line).c_str(), nullptr);
  if (!n) return 0;
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  if (error) g_error_free(error);
  g_object_unref(G_OBJECT(n));
  return shown ? g_next_id.fetch_add(1) : 0;
}

}  // namespace platform::toast
