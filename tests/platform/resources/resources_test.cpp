#include "platform/resources/resources.h"

#include <gtest/gtest.h>

TEST(Resources, EmbeddedFilesAreFoundByTypeAndId) {
  auto hello = platform::resources::FindResource("TEXT", "HELLO");
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello resource");
  auto empty = platform::resources::FindResource("TEXT", "EMPTY");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(platform::resources::FindResource("TEXT", "MISSING"));
  EXPECT_FALSE(platform::resources::FindResource("BIN", "HELLO"));
}

TEST(Resources, OverridesForTests) {
  platform::resources::OverrideResourceForTesting("TEXT", "HELLO", std::string("other"));
  auto r = platform::resources::FindResource("TEXT", "HELLO");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "other");
  platform::resources::OverrideResourceForTesting("TEXT", "HELLO", std::nullopt);
  EXPECT_FALSE(platform::resources::FindResource("TEXT", "HELLO"));
}
