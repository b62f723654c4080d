#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "src/common/ipc/ipc_quality_monitor.h"

namespace ipc {
namespace {

namespace reg = platform::registry;

const wchar_t kProductKey[] = L"SOFTWARE\\Morvane\\Playnook";

}  // namespace

IpcStatStore RegistryStatStore() {
  IpcStatStore store;
  store.read = [](const std::wstring& name) -> std::optional<std::string> {
    reg::Key key;
    if (reg::OpenKey(reg::Root::kCurrentUser, kProductKey, reg::kKeyRead, &key) != reg::Status::kSuccess) {
      return std::nullopt;
    }
    std::wstring text;
    if (key.ReadString(name, &text) != reg::Status::kSuccess) return std::nullopt;
    return platform::text::WideToUtf8(text);
  };
  store.remove = [](const std::wstring& name) {
    reg::Key key;
    if (reg::OpenKey(reg::Root::kCurrentUser, kProductKey, reg::kKeySetValue, &key) == reg::Status::kSuccess) {
      key.DeleteValue(name);
    }
  };
  store.write = [](const std::wstring& name, const std::string& text) {
    reg::Key key;
    if (reg::CreateKey(reg::Root::kCurrentUser, kProductKey, reg::kKeyAllAccess, &key) == reg::Status::kSuccess) {
      key.SetString(name, platform::text::Utf8ToWide(text));
    }
  };
  return store;
}

}  // namespace ipc
