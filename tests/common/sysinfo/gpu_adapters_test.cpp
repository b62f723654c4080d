/*
 * Tests the GPU helpers. These parse hardware id strings into a vendor code, vendor id and device
 * id, join adapters into one display text, and list adapters from a fixture sysfs tree. The
 * listing test builds drm card folders whose device link leads to a PCI device folder with vendor
 * and device files, whose driver link leads to a driver folder. A module version file supplies the
 * driver version. All listing calls run inside a ScopedFakeHost rooted at the fixture, so they
 * read that tree instead of the real one, and the results are checked after the scope closes.
 */
#include "src/common/sysinfo/gpu_adapters.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fake_host.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;

// The vendor code and the vendor id are found separately. The ACPI row gets code 4 from a VEN_
// field that is not hex, yet ExtractVendorId returns empty for it, because an id needs four hex
// digits. A device id keeps the case it was given ("9a49").
TEST(GpuAdapters, HardwareIdTable) {
  struct Case {
    const wchar_t* id;
    int32_t code;
    const wchar_t* ven;
    const wchar_t* dev;
  } cases[] = {
      {L"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F310DE", 3, L"10DE", L"2684"},
      {L"PCI\\VEN_1002&DEV_73BF", 2, L"1002", L"73BF"},
      {L"PCI\\VEN_8086&DEV_9a49", 1, L"8086", L"9a49"},
      {L"ACPI\\VEN_QCOM&DEV_043A", 4, L"", L"043A"},
      {L"PCI\\VEN_5143&DEV_0001", 4, L"5143", L"0001"},
      {L"PCI\\ven_10de&dev_2684", 0, L"", L""},  // case-sensitive
      {L"VEN_12", 0, L"", L""},
      {L"VEN_QCOM VEN_ABCD", 4, L"ABCD", L""},  // first occurrence that has four hex digits
      {L"", 0, L"", L""},
  };
  for (const auto& c : cases) {
    // The row index comes from pointer arithmetic, so a failing row names its position in the
    // table.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(base::GetGpuVendorFromHardwareId(c.id), c.code);
    EXPECT_EQ(base::ExtractVendorId(c.id), c.ven);
    EXPECT_EQ(base::ExtractDeviceId(c.id), c.dev);
  }
}

TEST(GpuAdapters, FormatAndJoin) {
  std::vector<base::GpuAdapter> none;
  // An empty range joins to an empty string.
  EXPECT_EQ(base::JoinDisplayAdapters(none.cbegin(), none.cend()), L"");
  std::vector<base::GpuAdapter> two(2);
  two[0].description = L"NVIDIA GeForce RTX 4090";
  two[0].driver_date = L"2024-1-2";
  two[1].description = L"Intel UHD";
  // Each adapter becomes "description(driver_date)". A missing date still gives "()", and entries
  // are separated by '\n' with none after the last.
  EXPECT_EQ(base::JoinDisplayAdapters(two.cbegin(), two.cend()), L"NVIDIA GeForce RTX 4090(2024-1-2)\nIntel UHD()");
}

TEST(GpuAdapters, EnumeratesDrmCardsOfAFixtureTree) {
  test_support::TempDir root;
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::path p = root.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write("sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
  write("sys/bus/pci/devices/0000:01:00.0/device", "0x2684\n");
  // The .keep files only make the driver folders exist; the adapter description is the driver
  // folder's name.
  write("sys/bus/pci/drivers/nvidia/.keep", "");
  // Only one device has a module version file, so only it gets a driver_version.
  write("sys/module/nvidia/version", "550.54.14\n");
  write("sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
  write("sys/bus/pci/devices/0000:00:02.0/device", "0x9a49\n");
  write("sys/bus/pci/drivers/i915/.keep", "");
  // card1 is created before card0, so the expected order comes from the card number and not from
  // creation order.
  fs::create_directories(root.path() / "sys/class/drm/card1");
  fs::create_directories(root.path() / "sys/class/drm/card0");
  // A connector folder named after card0 is not a card and adds no adapter; the result has exactly
  // two.
  fs::create_directories(root.path() / "sys/class/drm/card0-HDMI-A-1");
  fs::create_directories(root.path() / "sys/class/drm/card99999999999999999999");  // no such number: passed over
  fs::create_directory_symlink(root.path() / "sys/bus/pci/devices/0000:00:02.0", root.path() / "sys/class/drm/card0/device");
  fs::create_directory_symlink(root.path() / "sys/bus/pci/devices/0000:01:00.0", root.path() / "sys/class/drm/card1/device");
  fs::create_directory_symlink(root.path() / "sys/bus/pci/drivers/i915", root.path() / "sys/bus/pci/devices/0000:00:02.0/driver");
  fs::create_directory_symlink(root.path() / "sys/bus/pci/drivers/nvidia", root.path() / "sys/bus/pci/devices/0000:01:00.0/driver");

  // The text is checked inside the scope because GetDisplayAdaptersText reads the fake host too.
  // Both dates are empty, so each entry ends in "()".
  std::vector<base::GpuAdapter> adapters;
  {
    test_support::ScopedFakeHost host(root.path());
    adapters = base::EnumDisplayAdapters();
    EXPECT_EQ(base::GetDisplayAdaptersText(), L"i915()\nnvidia()");
  }
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].description, L"i915");
  EXPECT_EQ(adapters[0].vendor_code, 1);
  EXPECT_EQ(adapters[0].vendor_id, L"8086");
  // The device file held "0x9a49"; listing upper-cases it, unlike ExtractDeviceId.
  EXPECT_EQ(adapters[0].device_id, L"9A49");
  EXPECT_EQ(adapters[1].description, L"nvidia");
  EXPECT_EQ(adapters[1].vendor_code, 3);
  EXPECT_EQ(adapters[1].device_id, L"2684");
  EXPECT_EQ(adapters[1].driver_version, L"550.54.14");
}
