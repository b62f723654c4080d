/*
 * Tests the channel factory and the process-wide channel. createInterfaceFromId accepts only
 * exact, case-sensitive ids and gives null for anything else, including an empty id.
 * GetDuloChannelInterface returns one shared pointer, whose channel value follows
 * SdkSettings::channel_text at each call and is empty while that is unset.
 */
#include "src/common/sysinfo/sdk_channel.h"

#include <gtest/gtest.h>

TEST(SdkChannel, FactoryTable) {
  auto c360 = sdk_channel::DuloChannelInterface::createInterfaceFromId("360");
  ASSERT_TRUE(c360);
  EXPECT_EQ(c360->GetChannelInfo().type, 0);
  EXPECT_EQ(c360->GetChannelName(), "360");
  auto morvane = sdk_channel::DuloChannelInterface::createInterfaceFromId("Morvane");
  ASSERT_TRUE(morvane);
  EXPECT_EQ(morvane->GetChannelInfo().type, 1);
  EXPECT_EQ(morvane->GetChannelName(), "Morvane");
  EXPECT_FALSE(sdk_channel::DuloChannelInterface::createInterfaceFromId("morvane"));
  EXPECT_FALSE(sdk_channel::DuloChannelInterface::createInterfaceFromId(""));
}

TEST(SdkChannel, ProcessWideChannelIsMorvane) {
  auto* a = sdk_channel::GetDuloChannelInterface();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, sdk_channel::GetDuloChannelInterface());
  auto info = a->GetChannelInfo();
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.value, "");
  auto& settings = sdk_channel::SdkSettings::Instance();
  // The value is read on each call, so a change to the settings shows through without re-creating
  // the interface.
  settings.channel_text = "oem-7";
  EXPECT_EQ(a->GetChannelInfo().value, "oem-7");
  settings.channel_text.reset();
  info = a->GetChannelInfo();
  EXPECT_EQ(info.value, "");
  EXPECT_EQ(info.type, 1);
  settings.channel_text = std::string();
}
