/*
 * Checks that setting up the login banner writes three things, namely a line in a shell profile,
 * the banner text in the home directory and an executable shortcut, and that removal takes back
 * the first two. The fixture points HOME at a scratch directory, which is how the code under test
 * finds the profiles. Tests then prepare files there, call SetupBanner or RemoveBanner and compare
 * contents and modes byte for byte.
 */
#include "host/banner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/test_log.h"

namespace mivra::host {
namespace {

namespace fs = std::filesystem;

// The shell test is true when the file is missing or empty, and then cat is skipped, so a login
// stays quiet once the banner is gone.
const std::string kLine = "[ ! -s ~/.mivra_banner ] || cat ~/.mivra_banner";
const std::string kBanner =
    "\nThis server is powered by Mivra.\n\nRun the 'mivra -login' command and log in by browsing either of the "
    "links received in the output.\n\n";

class BannerTest : public ::testing::Test {
 protected:
  // The umask is fixed first so that the modes compared later do not depend on the calling shell;
  // 022 turns a requested 0666 into 0644, for example.
  void SetUp() override {
    ::umask(022);
    root_ = fs::path(testing::TestLogDirectory()).parent_path() / "banner";
    home_ = root_ / "home";
    fs::create_directories(home_);
    shortcut_ = (root_ / "mivra").string();
    const char* home = std::getenv("HOME");
    // The value is copied before HOME is changed, because the pointer from getenv may not survive
    // setenv. An unset HOME is kept as an empty string.
    saved_home_ = home != nullptr ? home : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path home_;
  std::string shortcut_;
  std::string saved_home_;
};

TEST_F(BannerTest, SetupOnAHomeWithoutProfiles) {
  // The two lengths pin the constants themselves, so an accidental edit of the expected text is
  // noticed here.
  ASSERT_EQ(kLine.size(), 47u);
  ASSERT_EQ(kBanner.size(), 134u);
  ASSERT_TRUE(SetupBanner(shortcut_).has_value());

  // The newline before the line is written even when the profile is new and empty.
  EXPECT_EQ(testing::ReadFile(home_ / ".bash_profile"), "\n" + kLine + "\n");
  EXPECT_FALSE(fs::exists(home_ / ".profile"));
  EXPECT_EQ(testing::ReadFile(home_ / ".mivra_banner"), kBanner);
  EXPECT_EQ(fs::status(home_ / ".mivra_banner").permissions(), fs::perms(0644));
  EXPECT_EQ(testing::ReadFile(shortcut_), "/usr/local/mivra/bin/installer mivra $@");
  // The 39 bytes are the command alone: the shortcut has no newline at its end.
  EXPECT_EQ(fs::file_size(shortcut_), 39u);
  EXPECT_EQ(fs::status(shortcut_).permissions(), fs::perms(0755));
}

TEST_F(BannerTest, SetupAppendsToTheFirstProfileThatExists) {
  std::ofstream(home_ / ".profile") << "PATH=$PATH:/opt/bin\n";
  ASSERT_TRUE(SetupBanner(shortcut_).has_value());
  // The old text already ends in a newline, so the one that setup puts first leaves a blank line
  // between the two.
  EXPECT_EQ(testing::ReadFile(home_ / ".profile"), "PATH=$PATH:/opt/bin\n\n" + kLine + "\n");
  EXPECT_FALSE(fs::exists(home_ / ".bash_profile"));

  std::ofstream(home_ / ".bash_profile") << "export A=1\n";
  // An existing banner file would stop setup from adding the line, so it is removed to let the
  // second half run. Both profiles now exist and .bash_profile is the one chosen, although
  // .profile already has the line.
  fs::remove(home_ / ".mivra_banner");
  ASSERT_TRUE(SetupBanner(shortcut_).has_value());
  EXPECT_EQ(testing::ReadFile(home_ / ".bash_profile"), "export A=1\n\n" + kLine + "\n");
}

TEST_F(BannerTest, SetupReplacesAnExistingShortcut) {
  std::ofstream(shortcut_) << "#!/bin/sh\necho an older and longer shortcut\n";
  // The old file is longer than 39 bytes and has mode 0600, so leftover text or an inherited mode
  // would show up below.
  fs::permissions(shortcut_, fs::perms(0600));
  ASSERT_TRUE(SetupBanner(shortcut_).has_value());
  EXPECT_EQ(testing::ReadFile(shortcut_), "/usr/local/mivra/bin/installer mivra $@");
  EXPECT_EQ(fs::status(shortcut_).permissions(), fs::perms(0755));
}

TEST_F(BannerTest, SetupChangesNothingWhenTheLineOrTheBannerIsThere) {
  ASSERT_TRUE(SetupBanner(shortcut_).has_value());
  // With the shortcut gone, its absence after the second setup proves that the call stopped before
  // writing it.
  fs::remove(shortcut_);
  ASSERT_TRUE(SetupBanner(shortcut_).has_value());
  EXPECT_EQ(testing::ReadFile(home_ / ".bash_profile"), "\n" + kLine + "\n");
  EXPECT_FALSE(fs::exists(shortcut_));

  // The banner file without the profile line: the profile is only created, empty.
  fs::remove(home_ / ".bash_profile");
  std::ofstream(home_ / ".mivra_banner") << "old banner";
  ASSERT_TRUE(SetupBanner(shortcut_).has_value());
  EXPECT_EQ(testing::ReadFile(home_ / ".bash_profile"), "");
  EXPECT_EQ(testing::ReadFile(home_ / ".mivra_banner"), "old banner");
  EXPECT_FALSE(fs::exists(shortcut_));
}

TEST_F(BannerTest, RemoveRestoresTheProfileAndKeepsTheShortcut) {
  std::ofstream(home_ / ".bash_profile") << "export A=1\nexport B=2";
  ASSERT_TRUE(SetupBanner(shortcut_).has_value());
  // The profile had no final newline, so the one that setup puts first ends "export B=2". Removal
  // must take that newline away too, or the profile would not return to its old bytes.
  ASSERT_EQ(testing::ReadFile(home_ / ".bash_profile"), "export A=1\nexport B=2\n" + kLine + "\n");

  ASSERT_TRUE(RemoveBanner().has_value());
  EXPECT_EQ(testing::ReadFile(home_ / ".bash_profile"), "export A=1\nexport B=2");
  EXPECT_FALSE(fs::exists(home_ / ".mivra_banner"));
  EXPECT_TRUE(fs::exists(shortcut_));
  // Removing again succeeds because the profile still exists, even with neither the line nor the
  // banner file left.
  EXPECT_TRUE(RemoveBanner().has_value());
}

TEST_F(BannerTest, RemoveKeepsALineTypedByHand) {
  // The line opens the file with no newline before it, unlike the form that setup appends, so
  // removal leaves it in place but still deletes the banner file.
  const std::string typed = kLine + "\nexport A=1\n";
  std::ofstream(home_ / ".profile") << typed;
  std::ofstream(home_ / ".mivra_banner") << kBanner;
  ASSERT_TRUE(RemoveBanner().has_value());
  EXPECT_EQ(testing::ReadFile(home_ / ".profile"), typed);
  EXPECT_FALSE(fs::exists(home_ / ".mivra_banner"));
}

TEST_F(BannerTest, Failures) {
  auto removed = RemoveBanner();
  ASSERT_FALSE(removed.has_value());
  // With no profile at all, the error names .bash_profile, the same one that setup would create.
  EXPECT_EQ(removed.error().Message(), "open " + (home_ / ".bash_profile").string() + ": no such file or directory");

  auto unwritable = SetupBanner((root_ / "missing" / "mivra").string());
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_THAT(unwritable.error().Message(), ::testing::StartsWith("open " + (root_ / "missing").string() + "/"));
  // A shortcut that cannot be opened ends setup before the banner file is written.
  EXPECT_FALSE(fs::exists(home_ / ".mivra_banner"));

  ::unsetenv("HOME");
  EXPECT_EQ(SetupBanner(shortcut_).error().Message(), "$HOME is not defined");
  EXPECT_EQ(RemoveBanner().error().Message(), "$HOME is not defined");
}

}  // namespace
}  // namespace mivra::host
