/*
 * Checks the firewall rule text format and the registry-backed rule store. FormatRule and
 * ParseRule must round-trip every field, and ParseRule must refuse malformed text. Inside a
 * ScopedMachine, GetRules must add, update, read, list and remove rules, each stored as a string
 * value named after the rule under kRulesKey.
 */
#include "platform/firewall/firewall.h"

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "tests/support/scoped_machine.h"

namespace platform::firewall {
namespace {

TEST(FirewallRuleText, RoundTripsEveryProperty) {
  FirewallRule rule;
  rule.name = L"Cobblet Installer";
  // The path holds both the '|' field separator and backslashes, so the round trip passes only if
  // FormatRule escapes them and ParseRule undoes that escaping.
  rule.application_name = L"C:\\Program Files\\A|B\\x.exe";  // separator and backslashes inside
  rule.description = L"line\\with|bars";
  rule.action = kActionBlock;
  rule.direction = kDirectionOut;
  rule.protocol = 6;
  rule.profiles = 4;
  rule.enabled = true;
  auto parsed = ParseRule(rule.name, FormatRule(rule));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->application_name, rule.application_name);
  EXPECT_EQ(parsed->description, rule.description);
  EXPECT_EQ(parsed->action, kActionBlock);
  EXPECT_EQ(parsed->direction, kDirectionOut);
  EXPECT_EQ(parsed->protocol, 6);
  EXPECT_EQ(parsed->profiles, 4);
  EXPECT_TRUE(parsed->enabled);
}

TEST(FirewallRuleText, RefusesTextThatIsNoRule) {
  // Each string is checked on its own and must yield no rule: an empty text, a v1.0 header, a
  // non-numeric Profile, a Protocol number too large to fit, and a field without '='.
  for (const wchar_t* text : {L"", L"v1.0|Action=Allow|", L"v2.30|Profile=abc|", L"v2.30|Protocol=99999999999|",
                              L"v2.30|NoEquals|"}) {
    EXPECT_FALSE(ParseRule(L"r", text)) << text;
  }
}

TEST(FirewallRules, AddUpdateRemoveInTheHive) {
  test_support::ScopedMachine machine;
  auto rules = GetRules();
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Item(L"r"));
  FirewallRule rule;
  rule.name = L"r";
  // Update only changes a rule that already exists, so an unknown name fails instead of creating
  // one.
  EXPECT_FALSE(rules->Update(rule));  // nothing to update yet
  rule.application_name = L"C:\\a.exe";
  ASSERT_TRUE(rules->Add(rule));
  auto read = rules->Item(L"r");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->enabled);  // a new rule object starts disabled
  rule.enabled = true;
  ASSERT_TRUE(rules->Update(rule));
  EXPECT_TRUE(rules->Item(L"r")->enabled);
  EXPECT_EQ(rules->All().size(), 1u);
  // Stored where the firewall keeps its rules.
  registry::Key key;
  ASSERT_EQ(registry::OpenKey(registry::Root::kLocalMachine, kRulesKey, registry::kKeyRead, &key),
            registry::Status::kSuccess);
  std::wstring text;
  EXPECT_EQ(key.ReadString(L"r", &text), registry::Status::kSuccess);
  // The stored text doubles each backslash of the path, so C:\a.exe appears as C:\\a.exe between
  // field separators.
  EXPECT_NE(text.find(L"|App=C:\\\\a.exe|"), std::wstring::npos);
  EXPECT_TRUE(rules->Remove(L"r"));
  EXPECT_FALSE(rules->Item(L"r"));
  // Removing a rule that is no longer there still reports success, so repeated removal is
  // harmless.
  EXPECT_TRUE(rules->Remove(L"r"));  // already gone
}

}  // namespace
}  // namespace platform::firewall
