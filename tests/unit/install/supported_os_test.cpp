// The supported-OS table.
#include "install/supported_os.h"

#include <gtest/gtest.h>

namespace mivra::install {
namespace {

// An empty installer in a row means that no supported OS may be found for that id and version.
TEST(SupportedOsTest, PicksTheFirstRowThatEnclosesTheVersion) {
  struct Case {
    std::string_view id, version;
    std::optional<InstallerKind> installer;
  };
  // Ids are matched by exact case, so "CentOS" finds nothing. AlmaLinux 8.5 shares the installer
  // of CentOS 8.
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
    // Turns the found row into an optional installer, so one comparison covers both a wrong
    // installer and a row found or missed by mistake.
    EXPECT_EQ(row ? std::optional(row->Installer) : std::nullopt, c.installer) << c.id << " " << c.version;
  }
}

}  // namespace
}  // namespace mivra::install
