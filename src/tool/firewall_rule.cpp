#include "src/tool/firewall_rule.h"

#include "platform/firewall/firewall.h"
#include "src/common/base/exe_path.h"
#include "src/common/base/process_util.h"

namespace {

namespace fw = platform::firewall;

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
  rules.Add(rule);
}

}  // namespace

void AddFirewallRule(const std::wstring& name, const std::wstring& app_path) {
  auto rules = fw::GetRules();
  if (!rules) return;
  if (auto rule = rules->Item(name)) {
    if (EnsureFirewallRuleForPath(*rules, *rule, app_path)) return;
    rules->Remove(name);
  }
  AddNewFirewallRule(*rules, name, app_path);
}

void RemoveFirewallRule(const std::wstring& name) {
  // Another run of this installer program still needs the rule.
  if (base::OpenProcessesByName(base::GetExeFileName()).size() > 1) return;
  auto rules = fw::GetRules();
  if (!rules) return;
  if (rules->Item(name)) rules->Remove(name);
}
