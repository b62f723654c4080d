/*
 * Stores each firewall rule as one string value under the rules key, named after the rule, and
 * converts between that text and FirewallRule. Escape and SplitFields keep '|' and '\' inside
 * values from breaking the field layout. FirewallRules holds no state: each method opens the key
 * anew through OpenRules, and Update and All read rules back through Item.
 */
#include "platform/firewall/firewall.h"

#include <string_view>

#include "platform/registry/registry.h"

namespace platform::firewall {
namespace {

namespace reg = platform::registry;

std::wstring ToText(int32_t v) { return std::to_wstring(v); }

// Accepts only a whole decimal that fits int32; 11 characters is the length of "-2147483648", and
// "12x" fails because stoll stops before 'x', leaving used short of the size.
std::optional<int32_t> ToInt(std::wstring_view text) {
  if (text.empty() || text.size() > 11) return std::nullopt;
  try {
    std::size_t used = 0;
    long long v = std::stoll(std::wstring(text), &used);
    if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

// '|' separates fields; a field value holding '|' or '\' is escaped with '\'.
std::wstring Escape(std::wstring_view v) {
  std::wstring out;
  for (wchar_t c : v) {
    if (c == L'|' || c == L'\\') out += L'\\';
    out += c;
  }
  return out;
}

// Inverse of Escape: '\' takes the next character literally, so "App=a\|b|N=c" gives "App=a|b" and
// "N=c". The trailing '|' of a formatted rule leaves an empty last field, which ParseRule skips.
std::vector<std::wstring> SplitFields(std::wstring_view text) {
  std::vector<std::wstring> fields(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\\' && i + 1 < text.size()) {
      fields.back() += text[++i];
    } else if (text[i] == L'|') {
      fields.emplace_back();
    } else {
      fields.back() += text[i];
    }
  }
  return fields;
}

// Write access creates the key when it is missing, so a first Add works on a fresh store; read
// access fails when the key is absent.
reg::Status OpenRules(reg::Access access, reg::Key* key) {
  if (access & reg::kKeySetValue) return reg::CreateKey(reg::Root::kLocalMachine, kRulesKey, access, key);
  return reg::OpenKey(reg::Root::kLocalMachine, kRulesKey, access, key);
}

}  // namespace

std::wstring FormatRule(const FirewallRule& rule) {
  std::wstring out = L"v2.30";
  out += L"|Action=" + std::wstring(rule.action == kActionAllow ? L"Allow" : L"Block");
  out += L"|Active=" + std::wstring(rule.enabled ? L"TRUE" : L"FALSE");
  out += L"|Dir=" + std::wstring(rule.direction == kDirectionOut ? L"Out" : L"In");
  out += L"|Protocol=" + ToText(rule.protocol);
  out += L"|Profile=" + ToText(rule.profiles);
  out += L"|App=" + Escape(rule.application_name);
  out += L"|Name=" + Escape(rule.name);
  if (!rule.description.empty()) out += L"|Desc=" + Escape(rule.description);
  out += L"|";
  return out;
}

// The name comes from the registry value name; the stored Name field and unknown keys are ignored.
// Absent fields keep FirewallRule's defaults. A field without '=' or a non-numeric Protocol or
// Profile rejects the whole rule.
std::optional<FirewallRule> ParseRule(const std::wstring& name, const std::wstring& text) {
  auto fields = SplitFields(text);
  if (fields.empty() || fields[0] != L"v2.30") return std::nullopt;
  FirewallRule rule;
  rule.name = name;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f.empty()) continue;
    auto eq = f.find(L'=');
    if (eq == std::wstring::npos) return std::nullopt;
    std::wstring key = f.substr(0, eq), value = f.substr(eq + 1);
    if (key == L"Action") {
      rule.action = value == L"Allow" ? kActionAllow : kActionBlock;
    } else if (key == L"Active") {
      rule.enabled = value == L"TRUE";
    } else if (key == L"Dir") {
      rule.direction = value == L"Out" ? kDirectionOut : kDirectionIn;
    } else if (key == L"Protocol" || key == L"Profile") {
      auto v = ToInt(value);
      if (!v) return std::nullopt;
      (key == L"Protocol" ? rule.protocol : rule.profiles) = *v;
    } else if (key == L"App") {
      rule.application_name = value;
    } else if (key == L"Desc") {
      rule.description = value;
    }
  }
  return rule;
}

std::optional<FirewallRule> FirewallRules::Item(const std::wstring& name) const {
  reg::Key key;
  if (OpenRules(reg::kKeyRead, &key) != reg::Status::kSuccess) return std::nullopt;
  std::wstring text;
  if (key.ReadString(name, &text) != reg::Status::kSuccess) return std::nullopt;
  return ParseRule(name, text);
}

bool FirewallRules::Add(const FirewallRule& rule) {
  // The rule's name is the registry value name, so it must not be empty.
  if (rule.name.empty()) return false;
  reg::Key key;
  if (OpenRules(reg::kKeyAllAccess, &key) != reg::Status::kSuccess) return false;
  return key.SetString(rule.name, FormatRule(rule)) == reg::Status::kSuccess;
}

bool FirewallRules::Update(const FirewallRule& rule) {
  // Item also fails for text that does not parse, so such a rule cannot be updated; Add then
  // rewrites every field, not only the changed ones.
  if (!Item(rule.name)) return false;
  return Add(rule);
}

bool FirewallRules::Remove(const std::wstring& name) {
  reg::Key key;
  auto s = OpenRules(reg::kKeyAllAccess, &key);
  // A missing rules key, like a missing value below, means the rule is already gone.
  if (s == reg::Status::kFileNotFound) return true;
  if (s != reg::Status::kSuccess) return false;
  s = key.DeleteValue(name);
  return s == reg::Status::kSuccess || s == reg::Status::kFileNotFound;
}

std::vector<FirewallRule> FirewallRules::All() const {
  std::vector<FirewallRule> out;
  reg::Key key;
  if (OpenRules(reg::kKeyRead, &key) != reg::Status::kSuccess) return out;
  std::vector<std::wstring> names;
  key.ValueNames(&names);
  // Values whose text does not parse are left out without an error.
  for (const auto& n : names) {
    if (auto r = Item(n)) out.push_back(*r);
  }
  return out;
}

std::optional<FirewallRules> GetRules() {
  reg::Key key;
  // Only checks that the key opens with full access; the returned object keeps nothing.
  if (OpenRules(reg::kKeyAllAccess, &key) != reg::Status::kSuccess) return std::nullopt;
  return FirewallRules{};
}

}  // namespace platform::firewall
