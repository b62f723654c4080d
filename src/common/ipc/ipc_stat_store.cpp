/*
 * Builds the registry-backed IpcStatStore: three lambdas that look up the product key in the
 * current user's hive on each call, and that do nothing, or report nothing stored, while that key
 * is empty.
 */
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/string_conv.h"
#include "src/common/ipc/ipc_quality_monitor.h"

namespace ipc {
namespace {

// This is the default passed to the read, so a missing value can be told apart from stored text;
// stored text equal to it also reads as missing.
constexpr wchar_t kMissing[] = L"DEFAULT_VALUE";

// The product key in the user's hive; empty before MultiInst knows the product.
std::wstring ProductKey() { return MultiInst::GetInstance().GetRegistryKey(kComponentMain); }

}  // namespace

IpcStatStore RegistryStatStore() {
  IpcStatStore store;
  store.read = [](const std::wstring& name) -> std::optional<std::string> {
    const std::wstring key = ProductKey();
    if (key.empty()) return std::nullopt;
    std::wstring text = base::RegReadString(base::kHkeyCurrentUser, key, name, kMissing);
    if (text == kMissing) return std::nullopt;
    return base::WideToUtf8(text);
  };
  store.remove = [](const std::wstring& name) {
    const std::wstring key = ProductKey();
    if (!key.empty()) base::RegDeleteValue(base::kHkeyCurrentUser, key, {name});
  };
  store.write = [](const std::wstring& name, const std::string& text) {
    const std::wstring key = ProductKey();
    if (!key.empty()) base::RegWriteString(base::kHkeyCurrentUser, key, name, base::Utf8ToWide(text));
  };
  return store;
}

}  // namespace ipc
