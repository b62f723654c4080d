#include "platform/toast/toast_kit.h"

#include <libnotify/notify.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/dynlib/dynamic_library.h"
#include "platform/text/text.h"

namespace platform::toast {
namespace {

std::mutex g_mu;
std::string g_app_name = "toast";
std::atomic<int64_t> g_next_id{1};

// libnotify (with GLib and the libraries below it, a dozen) is loaded when the first toast is
// set up, not with the program: nothing at its start waits for them.
struct Notify {
  decltype(&::notify_init) init = nullptr;
  decltype(&::notify_is_initted) is_initted = nullptr;
  decltype(&::notify_get_server_info) get_server_info = nullptr;
  decltype(&::notify_notification_new) notification_new = nullptr;
  decltype(&::notify_notification_show) notification_show = nullptr;
  decltype(&::g_free) free = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
};

// The functions, loaded at the first call (under g_mu); nullptr when libnotify or one of them is
// missing.
const Notify* LoadedNotify() {
  static const std::optional<Notify> notify = dynlib::DynamicLibrary::LoadFunctions<Notify>(
      "libnotify.so.4", {{&Notify::init, "notify_init"},
                         {&Notify::is_initted, "notify_is_initted"},
                         {&Notify::get_server_info, "notify_get_server_info"},
                         {&Notify::notification_new, "notify_notification_new"},
                         {&Notify::notification_show, "notify_notification_show"},
                         {&Notify::free, "g_free"},
                         {&Notify::error_free, "g_error_free"},
                         {&Notify::object_unref, "g_object_unref"}});
  return notify ? &*notify : nullptr;
}

}  // namespace

void SetAppName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_app_name = text::WideToUtf8(name);
}

void SetAppUserModelId(const std::wstring&) {}  // libnotify names the application only

bool Initialize() {
  std::lock_guard<std::mutex> lock(g_mu);
  const Notify* notify = LoadedNotify();
  if (!notify || !notify->init(g_app_name.c_str())) return false;
  // A notification service must answer; without one every show would fail.
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol_version = nullptr;
  bool ok = notify->get_server_info(&name, &vendor, &version, &protocol_version);
  notify->free(name);
  notify->free(vendor);
  notify->free(version);
  notify->free(protocol_version);
  return ok;
}

int64_t ShowTwoLineToast(const std::wstring& first_line, const std::wstring& second_line) {
  std::lock_guard<std::mutex> lock(g_mu);
  const Notify* notify = LoadedNotify();
  if (!notify || !notify->is_initted()) return 0;
  NotifyNotification* n = notify->notification_new(text::WideToUtf8(first_line).c_str(),
                                                   text::WideToUtf8(second_line).c_str(), nullptr);
  if (!n) return 0;
  GError* error = nullptr;
  bool shown = notify->notification_show(n, &error);
  if (error) notify->error_free(error);
  notify->object_unref(n);
  return shown ? g_next_id.fetch_add(1) : 0;
}

}  // namespace platform::toast
