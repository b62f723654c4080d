#include "src/tool/firewall_rule.h"

#include <cstdint>

#include "platform/firewall/firewall.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "src/common/base/exe_path.h"
#include "src/common/base/process_util.h"
#include "src/common/base/registry_util.h"

namespace {

namespace fw = platform::firewall;

// Which run of the installer made (or last repaired) the rule: its process id, kept beside the
// firewall policy. Only that run removes the rule; a run that finds a rule made by a live
// installer leaves it to that one.
constexpr wchar_t kOwnerKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\RuleOwners";
std::wstring OwnerKey() { return kOwnerKey; }

uint64_t RuleOwner(const std::wstring& name) { return base::RegReadQword(base::kHkeyLocalMachine, OwnerKey(), name, 0); }

void SetRuleOwner(const std::wstring& name) {
  base::RegWriteQword(base::kHkeyLocalMachine, OwnerKey(), name, platform::process::CurrentProcessId());
}

bool OwnerAlive(uint64_t owner) {
  if (owner == 0) return false;
  for (const auto& p : base::OpenProcessesByName(base::GetExeFileName())) {
    if (p.pid() == owner) return true;
  }
  return false;
}

// Points the rule at the path (exact comparison) and enables it; false when a write failed.
bool EnsureFirewallRuleForPath(fw::FirewallRules& rules, fw::FirewallRule rule, const std::wstring& path) {
  if (rule.application_name != path) {
    rule.application_name = path;
    if (!rules.Update(rule)) return false;
  }
  if (!rule.enabled) {
    rule.enabled = true;
    if (!rules.Update(rule)) return false;
  }
  return true;
}

void AddNewFirewallRule(fw::FirewallRules& rules, const std::wstring& name, const std::wstring& path) {
  fw::FirewallRule rule;
  rule.name = name;
  rule.application_name = path;
  rule.action = fw::kActionAllow;
  rule.profiles = fw::kProfilesAll;
  rule.enabled = true;
  if (rules.Add(rule)) SetRuleOwner(name);
}

}  // namespace

void AddFirewallRule(const std::wstring& name, const std::wstring& app_path) {
  auto rules = fw::GetRules();
  if (!rules) return;
  if (auto rule = rules->Item(name)) {
    const bool unchanged = rule->application_name == app_path && rule->enabled;
    if (EnsureFirewallRuleForPath(*rules, *rule, app_path)) {
      // A rule left by a run that ended without removing it (a crash) is taken over.
      if (!unchanged || !OwnerAlive(RuleOwner(name))) SetRuleOwner(name);
      return;
    }
    rules->Remove(name);
  }
  AddNewFirewallRule(*rules, name, app_path);
}

void RemoveFirewallRule(const std::wstring& name) {
  if (RuleOwner(name) != platform::process::CurrentProcessId()) return;
  auto rules = fw::GetRules();
  if (!rules) return;
  if (rules->Item(name)) rules->Remove(name);
  platform::registry::Key key;
  if (platform::registry::OpenKey(platform::registry::Root::kLocalMachine, kOwnerKey, platform::registry::kKeyAllAccess,
                                  &key) == platform::registry::Status::kSuccess) {
    key.DeleteValue(name);
  }
}
