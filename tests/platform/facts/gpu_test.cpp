#include "platform/facts/gpu.h"

#include <gtest/gtest.h>

#include "tests/platform/facts/fake_tree.h"

namespace {

TEST(Gpu, PciIds) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> id;
  } cases[] = {
      {"0x10de\n", 0x10de}, {"0x8086", 0x8086}, {"0X1002\n", 0x1002}, {"0x0001\n", 0x0001}, {"10de\n", 0x10de},
      {"0x10000\n", std::nullopt}, {"0x\n", std::nullopt}, {"0xzz\n", std::nullopt}, {"", std::nullopt},
      {"0x10de junk\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::facts::ParsePciId(c.text), c.id);
  }
}

// Two PCI cards as the kernel shows them: each card's "device" links to its PCI device, whose
// "driver" links to the driver; connectors and render nodes sit beside the cards.
void TwoCards(const facts_test::FakeTree& tree) {
  tree.Write("sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
  tree.Write("sys/bus/pci/devices/0000:01:00.0/device", "0x2684\n");
  tree.Write("sys/module/nvidia/version", "550.54.14\n");
  tree.Write("sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
  tree.Write("sys/bus/pci/devices/0000:00:02.0/device", "0x9a49\n");
  tree.Link("sys/class/drm/card10/device", "sys/bus/pci/devices/0000:01:00.0");
  tree.Link("sys/class/drm/card2/device", "sys/bus/pci/devices/0000:00:02.0");
  tree.Link("sys/bus/pci/devices/0000:00:02.0/driver", "sys/bus/pci/drivers/i915");
  tree.Link("sys/bus/pci/devices/0000:01:00.0/driver", "sys/bus/pci/drivers/nvidia");
  tree.Write("sys/class/drm/card2-HDMI-A-1/status", "connected\n");
  tree.Write("sys/class/drm/renderD128/dev", "226:128\n");
  tree.Write("sys/class/drm/version", "drm 1.1.0 20060810\n");
}

TEST(Gpu, CardsOfTheHostTreeInNumberOrder) {
  facts_test::FakeTree tree;
  EXPECT_TRUE(platform::facts::ListGpuDevices().empty());  // no drm class
  TwoCards(tree);
  auto devices = platform::facts::ListGpuDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].card, "card2");  // 2 before 10
  EXPECT_EQ(devices[0].vendor_id, 0x8086);
  EXPECT_EQ(devices[0].device_id, 0x9a49);
  EXPECT_EQ(devices[0].driver, "i915");
  EXPECT_EQ(devices[0].driver_version, "");  // built into the kernel: no module version
  EXPECT_EQ(devices[1].card, "card10");
  EXPECT_EQ(devices[1].vendor_id, 0x10de);
  EXPECT_EQ(devices[1].device_id, 0x2684);
  EXPECT_EQ(devices[1].driver, "nvidia");
  EXPECT_EQ(devices[1].driver_version, "550.54.14");
}

TEST(Gpu, PartialAndHostileTrees) {
  facts_test::FakeTree tree;
  TwoCards(tree);
  // No driver bound, a device id that is not one (so neither id), and a card number no
  // unsigned number holds (passed over, where it once threw).
  tree.Remove("sys/bus/pci/devices/0000:00:02.0/driver");
  tree.Write("sys/bus/pci/devices/0000:01:00.0/device", "0x12345\n");
  tree.Write("sys/class/drm/card99999999999999999999/dev", "226:0\n");
  auto devices = platform::facts::ListGpuDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].driver, "");
  EXPECT_EQ(devices[0].vendor_id, 0x8086);
  EXPECT_FALSE(devices[1].vendor_id);
  EXPECT_FALSE(devices[1].device_id);
  EXPECT_EQ(devices[1].driver, "nvidia");

  // A card without a device folder still counts, with nothing known about it.
  tree.Write("sys/class/drm/card0/dev", "226:0\n");
  devices = platform::facts::ListGpuDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].card, "card0");
  EXPECT_FALSE(devices[0].vendor_id);
  EXPECT_EQ(devices[0].driver, "");

  // No more than kMaxGpuDevices, the lowest numbers first.
  for (int i = 100; i < 200; ++i) tree.Write("sys/class/drm/card" + std::to_string(i) + "/dev", "226:0\n");
  devices = platform::facts::ListGpuDevices();
  ASSERT_EQ(devices.size(), platform::facts::kMaxGpuDevices);
  EXPECT_EQ(devices[0].card, "card0");
  EXPECT_EQ(devices[3].card, "card100");
}

}  // namespace
