/*
 * Checks that FindResource looks up embedded resources by type and id, and that
 * ScopedResourceOverride replaces, hides or adds one for the length of its scope. Nested overrides
 * stack, with the innermost in force until it ends.
 */
#include "platform/resources/resources.h"

#include <gtest/gtest.h>

TEST(Resources, EmbeddedFilesAreFoundByTypeAndId) {
  auto hello = platform::resources::FindResource("TEXT", "HELLO");
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello resource");
  auto empty = platform::resources::FindResource("TEXT", "EMPTY");
  ASSERT_TRUE(empty);
  // An embedded resource with no bytes is still found, unlike an absent one.
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(platform::resources::FindResource("TEXT", "MISSING"));
  // Both type and id must match: the same id under another type is not found.
  EXPECT_FALSE(platform::resources::FindResource("BIN", "HELLO"));
}

// An override lasts for its scope; the embedded resource (or its absence) comes back after.
TEST(Resources, OverridesForTestsLastTheirScope) {
  const auto text = [](const char* id) -> std::optional<std::string> {
    auto r = platform::resources::FindResource("TEXT", id);
    if (!r) return std::nullopt;
    return std::string(r->begin(), r->end());
  };
  {
    platform::resources::ScopedResourceOverride other("TEXT", "HELLO", std::string("other"));
    EXPECT_EQ(text("HELLO"), "other");
    {
      // A nullopt override makes the lookup report the resource as absent.
      platform::resources::ScopedResourceOverride hidden("TEXT", "HELLO", std::nullopt);
      EXPECT_EQ(text("HELLO"), std::nullopt);
    }
    platform::resources::ScopedResourceOverride added("TEXT", "ADDED", std::string("new"));
    EXPECT_EQ(text("ADDED"), "new");
  }
  // With both overrides gone, the embedded text is back and the added id no longer exists.
  EXPECT_EQ(text("HELLO"), "hello resource");
  EXPECT_EQ(text("ADDED"), std::nullopt);
}
