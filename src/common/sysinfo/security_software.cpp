#include "src/common/sysinfo/security_software.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/text/ascii.h"
#include "src/common/base/exe_path.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/task_runner.h"

namespace {

const std::vector<std::pair<std::wstring, int32_t>>& ProductTable() {
  static const std::vector<std::pair<std::wstring, int32_t>> table = {
      {L"瑞星", 1000}, {L"金山", 100}, {L"青梧安防", 1}, {L"360", 10}, {L"火绒", 10000},
  };
  return table;
}

std::atomic<int32_t> g_cache{-1};
std::atomic<std::once_flag*> g_started{new std::once_flag};  // replaced only by the test reset

// The provider outlives every caller: the probe runner that calls it is never destroyed, so
// neither is the provider.
struct ProviderSlot {
  std::mutex mutex;
  AntiVirusProvider provider;  // guarded by mutex
};
ProviderSlot& Provider() {
  static auto* const slot = new ProviderSlot;
  return *slot;
}

const wchar_t kValueName[] = L"SecuritySoftwareType";

std::wstring ProductKey() { return MultiInst::GetInstance().GetRegistryKey(kComponentMain); }

}  // namespace

std::vector<std::wstring> QueryAntiVirusProducts() {
  AntiVirusProvider provider;
  {
    std::lock_guard<std::mutex> lock(Provider().mutex);
    provider = Provider().provider;
  }
  if (provider) return provider();
  return {};
}

void SetAntiVirusProviderForTesting(AntiVirusProvider provider) {
  std::lock_guard<std::mutex> lock(Provider().mutex);
  Provider().provider = std::move(provider);
}

int32_t SumSecurityCodes(const std::vector<std::wstring>& display_names) {
  std::set<int32_t> counted;
  int32_t sum = 0;
  for (const auto& name : display_names) {
    for (const auto& [product, code] : ProductTable()) {
      if (name.find(product) == std::wstring::npos) continue;
      if (counted.insert(code).second) sum += code;
      break;
    }
  }
  return sum;
}

namespace {

void DetectUnder(const std::wstring& product_key) {
  int32_t sum = SumSecurityCodes(QueryAntiVirusProducts());
  base::RegWriteQword(base::kHkeyLocalMachine, product_key, kValueName,
                      static_cast<uint64_t>(static_cast<int64_t>(sum)));
}

}  // namespace

void DetectSecuritySoftware() { DetectUnder(ProductKey()); }

int32_t GetSecuritySoftwareType() {
  int32_t cached = g_cache.load();
  if (cached != -1) return cached;
  // The executable's name is fixed for the life of the process.
  static const bool in_product = platform::text::ContainsNoCaseAscii(base::FileNameOfPath(base::GetCachedExePath()), L"Playnook.exe");
  if (in_product) {
    // Not queued (no thread, or shutting down): the stored value (or 0) is still returned.
    // The detection takes the product key now: the product's set-up may change while it runs.
    std::call_once(*g_started.load(), [] { base::ProbeRunner().Post([key = ProductKey()] { DetectUnder(key); }); });
  }
  if (std::optional<uint64_t> raw = base::RegReadQwordIfExists(ProductKey(), kValueName, 0)) {
    int32_t value = static_cast<int32_t>(static_cast<uint32_t>(*raw));
    int32_t expected = -1;
    g_cache.compare_exchange_strong(expected, value);
    return g_cache.load();
  }
  return 0;
}

void ResetSecuritySoftwareForTesting() {
  g_cache.store(-1);
  // The old flag may still be referenced by a thread: it is kept, never freed.
  static auto* retired = new std::vector<std::once_flag*>;
  retired->push_back(g_started.exchange(new std::once_flag));
}
