// The supported-OS table and the comparison of dotted version numbers.
#include "install/supported_os.h"

#include <gtest/gtest.h>

namespace mivra::install {
namespace {

TEST(SupportedOsTest, ComparesDottedNumbersComponentByComponent) {
  struct Case {
    std::string_view left, right;
    std::optional<std::strong_ordering> order;
  };
  const Case cases[] = {
      {"10", "10.00", std::strong_ordering::equal},
      {"18.04", "18.05", std::strong_ordering::less},
      {"18.10", "18.05", std::strong_ordering::greater},
      {"8.5", "8.99", std::strong_ordering::less},
      {"7.9.2009", "7.99", std::strong_ordering::less},
      {"20", "20.00.0", std::strong_ordering::equal},
      {"bookworm/sid", "10", std::nullopt},
      {"10.", "10", std::nullopt},
      {"", "1", std::nullopt},
      {"-1", "1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareDottedVersions(c.left, c.right), c.order) << c.left << " " << c.right;
}

TEST(SupportedOsTest, PicksTheFirstRowThatEnclosesTheVersion) {
  struct Case {
    std::string_view id, version;
    std::optional<InstallerKind> installer;
  };
  const Case cases[] = {
      {"centos", "7", InstallerKind::CentOs7},
      {"centos", "8", InstallerKind::CentOs8},
      {"almalinux", "8.5", InstallerKind::CentOs8},
      {"ubuntu", "18.04", InstallerKind::Ubuntu18},
      {"ubuntu", "20.04", InstallerKind::Ubuntu20},
      {"debian", "10", InstallerKind::Debian10},
      {"ubuntu", "18.10", std::nullopt},
      {"ubuntu", "21.04", std::nullopt},
      {"ubuntu", "22.04", std::nullopt},
      {"debian", "11", std::nullopt},
      {"debian", "12", std::nullopt},
      {"centos", "6", std::nullopt},
      {"rocky", "8.5", std::nullopt},
      {"CentOS", "7", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto row = FindSupportedOs(c.id, c.version);
    EXPECT_EQ(row ? std::optional(row->Installer) : std::nullopt, c.installer) << c.id << " " << c.version;
  }
}

}  // namespace
}  // namespace mivra::install
