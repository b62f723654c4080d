// Firewall policy: the rule collection of the Windows firewall, kept in the registry under the
// firewall-policy key (one REG_SZ value per rule, in the "v2.30|Key=Value|..." form Windows uses).
//
// Rules are added, repaired, enabled and removed for real, but nothing filters traffic by them:
// Linux cannot match packets by the program that sends or receives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::firewall {

inline constexpr int32_t kActionBlock = 0;   // NET_FW_ACTION_BLOCK
inline constexpr int32_t kActionAllow = 1;   // NET_FW_ACTION_ALLOW
inline constexpr int32_t kDirectionIn = 1;   // NET_FW_RULE_DIR_IN
inline constexpr int32_t kDirectionOut = 2;  // NET_FW_RULE_DIR_OUT
inline constexpr int32_t kProfilesAll = 0x7FFFFFFF;  // NET_FW_PROFILE2_ALL
inline constexpr int32_t kProtocolAny = 256;         // NET_FW_IP_PROTOCOL_ANY

// The registry key that holds the rules (under HKEY_LOCAL_MACHINE).
inline constexpr wchar_t kRulesKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

// One rule (INetFwRule); a new object holds the system's defaults for a new rule.
struct FirewallRule {
  std::wstring name;
  std::wstring application_name;
  std::wstring description;
  int32_t action = kActionAllow;
  int32_t direction = kDirectionIn;
  int32_t protocol = kProtocolAny;
  int32_t profiles = kProfilesAll;
  bool enabled = false;
};

// The rule collection (INetFwRules). Every call reads or writes the store at once; false (or
// nothing) when the store cannot be opened or written.
class FirewallRules {
 public:
  std::optional<FirewallRule> Item(const std::wstring& name) const;
  // Adds the rule, or replaces the one of the same name.
  bool Add(const FirewallRule& rule);
  // Writes changed properties of an existing rule (put_ApplicationName, put_Enabled, ...).
  bool Update(const FirewallRule& rule);
  // True when the rule is gone afterwards.
  bool Remove(const std::wstring& name);
  std::vector<FirewallRule> All() const;
};

// The policy object (INetFwPolicy2): its rule collection, or nothing when the store is unreachable.
std::optional<FirewallRules> GetRules();

// The stored text of a rule and back; nothing for text that is not a rule.
std::wstring FormatRule(const FirewallRule& rule);
std::optional<FirewallRule> ParseRule(const std::wstring& name, const std::wstring& text);

}  // namespace platform::firewall
