/*
 * Checks the readers of system facts. ParseKernelVersion turns a release string into three numbers
 * or nothing. KernelRelease, OsPrettyName and DmiValue read their answers from files that a
 * FakeTree writes. Each reader gives nothing while its file is absent. Oversized content is cut to
 * 4096 bytes by KernelRelease and DmiValue, and refused outright by OsPrettyName.
 */
#include <gtest/gtest.h>

#include "platform/facts/firmware.h"
#include "platform/facts/os.h"
#include "tests/platform/facts/fake_tree.h"

namespace {

TEST(KernelRelease, VersionNumbersOfTheRelease) {
  struct Case {
    const char* release;
    bool ok;
    unsigned long major, minor, patch;
  } cases[] = {
      {"6.1.0-18-amd64", true, 6, 1, 0},
      {"6.18.44-fc-v1607", true, 6, 18, 44},
      {"5.15", true, 5, 15, 0},
      {"5.15.", true, 5, 15, 0},
      {"4.19.70000", true, 4, 19, 70000},
      {"5.4.0.1-azure", true, 5, 4, 0},
      {"6", false, 0, 0, 0},
      {"6.", false, 0, 0, 0},
      {"6.x", false, 0, 0, 0},
      {"garbage", false, 0, 0, 0},
      {"99999999999999999999999.1.1", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    auto v = platform::facts::ParseKernelVersion(c.release);
    // ASSERT stops the whole test on a mismatch, so the fields below are only read from a value
    // that exists.
    ASSERT_EQ(v.has_value(), c.ok);
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
  }
}

TEST(KernelRelease, FirstLineOfTheHostFile) {
  facts_test::FakeTree tree;
  EXPECT_FALSE(platform::facts::KernelRelease());
  tree.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  // The trailing newline is dropped: only the text of the first line comes back.
  EXPECT_EQ(platform::facts::KernelRelease(), "6.1.0-18-amd64");
  tree.Write("proc/sys/kernel/osrelease", std::string(8192, '7'));  // one page at most
  EXPECT_EQ(platform::facts::KernelRelease().value_or("").size(), 4096u);
}

TEST(OsRelease, PrettyName) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::string> name;
  } cases[] = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"no quotes", "PRETTY_NAME=Gentoo\n", "Gentoo"},
      {"unbalanced quote stays", "PRETTY_NAME=\"Fedora\n", "\"Fedora"},
      {"a longer key is not the key", "PRETTY_NAME_X=no\nPRETTY_NAME=yes\n", "yes"},
      {"first line counts", "PRETTY_NAME=a\nPRETTY_NAME=b\n", "a"},
      {"empty value", "PRETTY_NAME=\n", ""},
      {"none", "NAME=Debian\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::facts::ParseOsReleaseValue(c.text, "PRETTY_NAME"), c.name);
  }
  facts_test::FakeTree tree;
  EXPECT_FALSE(platform::facts::OsPrettyName());
  // Putting a NAME line first moves PRETTY_NAME to the second line, so the lookup must search past
  // the first line.
  tree.Write("etc/os-release", std::string("NAME=Debian\n") + cases[0].text);
  EXPECT_EQ(platform::facts::OsPrettyName(), "Debian GNU/Linux 12 (bookworm)");
  tree.Write("etc/os-release", std::string(70 * 1024, '#') + "\nPRETTY_NAME=late\n");  // past the bound
  // The key is present, but a file longer than the bound gives nothing at all rather than a
  // partial read.
  EXPECT_FALSE(platform::facts::OsPrettyName());
}

TEST(Dmi, FieldsAsTheKernelWritesThem) {
  facts_test::FakeTree tree;
  using platform::facts::DmiField;
  EXPECT_FALSE(platform::facts::DmiValue(DmiField::kBoardName));
  tree.Write("sys/class/dmi/id/board_vendor", "ASUSTeK COMPUTER INC.\n");
  tree.Write("sys/class/dmi/id/board_name", "PRIME Z390-A \n");
  tree.Write("sys/class/dmi/id/sys_vendor", "System manufacturer\n");
  EXPECT_EQ(platform::facts::DmiValue(DmiField::kBoardVendor), "ASUSTeK COMPUTER INC.");
  EXPECT_EQ(platform::facts::DmiValue(DmiField::kBoardName), "PRIME Z390-A ");  // blanks are the caller's
  EXPECT_EQ(platform::facts::DmiValue(DmiField::kSystemVendor), "System manufacturer");
  tree.Write("sys/class/dmi/id/board_name", "");
  EXPECT_EQ(platform::facts::DmiValue(DmiField::kBoardName), "");
  tree.Write("sys/class/dmi/id/board_name", std::string(10000, 'B'));
  EXPECT_EQ(platform::facts::DmiValue(DmiField::kBoardName).value_or("").size(), 4096u);
}

}  // namespace
