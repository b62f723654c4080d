// The installer's allow rule in the firewall, added at start-up and removed at shutdown.
#pragma once

#include <string>

inline constexpr wchar_t kInstallerFirewallRuleName[] = L"Cobblet Installer";

// After it the named rule exists, applies to `app_path` and is enabled, unless the store failed.
void AddFirewallRule(const std::wstring& name, const std::wstring& app_path);
// Removes the named rule when this process made it (or took over one a crashed run left);
// a rule another running installer made stays for that one to remove.
void RemoveFirewallRule(const std::wstring& name);
