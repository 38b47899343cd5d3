#include "core/os_release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mivra::core {
namespace {

TEST(OsReleaseTest, ReadsTheThreeKeys) {
  const auto path = std::filesystem::temp_directory_path() / ("os-release-" + std::to_string(::getpid()));
  std::ofstream(path) << "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"20.04\"\nno equals sign\n"
                         "UBUNTU_CODENAME=focal\nID=\"centos\"\nid=lower\nVERSION_ID=\"8=x\"\n";
  const auto release = GetOsRelease(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(release.has_value()) << release.error().Message();
  EXPECT_EQ(release->Id, "centos") << "a later line wins; keys are case-sensitive";
  EXPECT_EQ(release->VersionId, "8") << "parts after a second '=' are dropped";
  EXPECT_EQ(release->UbuntuCodename, "focal");
}

TEST(OsReleaseTest, MissingFile) {
  const auto release = GetOsRelease("/nonexistent/os-release");
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().Message(), "open /nonexistent/os-release: no such file or directory");
}

}  // namespace
}  // namespace mivra::core
