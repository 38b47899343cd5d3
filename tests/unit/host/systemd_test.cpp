/*
 * Checks the reading of DNS servers from a resolved.conf and the handling of unit files in a
 * directory given by the caller. Both groups work on real files in scratch directories and need no
 * shims, since no command is run. The resolver cases feed small texts through one table, while the
 * unit file tests follow a file from creation through replacement to removal, and then try names
 * that would escape the directory.
 */
#include "host/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/go_format.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra::host {
namespace {

using ::testing::UnorderedElementsAreArray;

// Writes `content` to `name` inside `directory` and returns its path.
std::string writeFile(const testing::ScratchDir& directory, const std::string& name, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the path is handed to the reader.
  std::ofstream(directory / name) << content;
  return directory / name;
}

// One input text with the addresses it must give; `what` is printed when the case fails.
struct ResolverCase {
  const char* what;
  const char* conf;
  std::vector<std::string> expected;
};

TEST(SystemdResolversTest, TakesTheAddressesOfDnsLines) {
  const ResolverCase cases[] = {
      {"blanks between addresses; a commented line does not count",
       "DNS=1.1.1.1  8.8.8.8\n#DNS=9.9.9.9\n",
       {"1.1.1.1", "8.8.8.8"}},
      {"a repeated address is listed once", "[Resolve]\nDNS=1.1.1.1\nDNS=8.8.8.8 1.1.1.1\n", {"1.1.1.1", "8.8.8.8"}},
      {"indented line, tabs and a trailing carriage return", "  DNS=10.0.0.1\t10.0.0.2 \r\n", {"10.0.0.1", "10.0.0.2"}},
      {"a second '=' voids the line", "DNS=1.1.1.1 x=y\nDNS=2.2.2.2\n", {"2.2.2.2"}},
      {"other keys and an empty list give nothing", "FallbackDNS=1.0.0.1\nDNS=\nDNSSEC=no\nDNS\n", {}},
      {"IPv6 and server names stay as written",
       "DNS=2606:4700::1111 9.9.9.9#dns.quad9.net\n",
       {"2606:4700::1111", "9.9.9.9#dns.quad9.net"}},
  };
  const testing::ScratchDir directory;
  for (const ResolverCase& c : cases) {
    const auto resolvers = GetSystemdResolvers(writeFile(directory, "resolved.conf", c.conf));
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(resolvers.has_value()) << c.what << ": " << resolvers.error().Message();
    // Order is left open, but the number of entries is not: an address listed twice would fail the
    // match.
    EXPECT_THAT(*resolvers, UnorderedElementsAreArray(c.expected)) << c.what;
  }
}

TEST(SystemdResolversTest, MissingFileGivesTheOpenError) {
  const auto resolvers = GetSystemdResolvers("/nonexistent/resolved.conf");
  ASSERT_FALSE(resolvers.has_value());
  EXPECT_EQ(resolvers.error().Message(), "open /nonexistent/resolved.conf: no such file or directory");
}

TEST(SystemdUnitFilesTest, CreateReplaceAndRemove) {
  const testing::ScratchDir directory;
  const std::string path = directory / "mivra-update.service";
  EXPECT_FALSE(UnitExists("mivra-update.service", directory.Path()));

  ASSERT_TRUE(UnitCreate("mivra-update.service", "[Unit]\nDescription=long text\n", directory.Path()));
  // The first text has 29 bytes and this one 7, so an overwrite without truncation would leave the
  // old description behind.
  ASSERT_TRUE(UnitCreate("mivra-update.service", "[Unit]\n", directory.Path()));
  EXPECT_EQ(testing::ReadFile(path), "[Unit]\n") << "an existing file is truncated";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777U, 0644U);
  EXPECT_TRUE(UnitExists("mivra-update.service", directory.Path()));

  ASSERT_TRUE(UnitRemove("mivra-update.service", directory.Path()));
  EXPECT_FALSE(UnitExists("mivra-update.service", directory.Path()));
  EXPECT_TRUE(UnitRemove("mivra-update.service", directory.Path())) << "an absent file is success";
}

TEST(SystemdUnitFilesTest, NamesThatLeaveTheDirectoryAreRefused) {
  const testing::ScratchDir root;
  // The unit directory lies one level below the scratch root, so ".." and "../keep" point at
  // things that exist and that the test can check afterwards.
  const std::string units = root / "system";
  std::filesystem::create_directories(units);
  testing::WriteFile(root / "keep", "keep");
  testing::WriteFile(units + "/other.service", "[Unit]\n");
  for (const std::string name : {"", ".", "..", "../keep", "a/b"}) {
    const std::string expected = "invalid unit file name " + core::Quote(name);
    const auto created = UnitCreate(name, "x", units);
    ASSERT_FALSE(created.has_value()) << name;
    EXPECT_EQ(created.error().Message(), expected);
    const auto removed = UnitRemove(name, units);
    ASSERT_FALSE(removed.has_value()) << name;
    EXPECT_EQ(removed.error().Message(), expected);
    // "../keep" does exist on disk when joined to the directory, and so do "." and "..". A false
    // answer therefore shows that the name itself is refused.
    EXPECT_FALSE(UnitExists(name, units)) << name;
  }
  EXPECT_EQ(testing::ReadFile(root / "keep"), "keep");
  EXPECT_EQ(testing::ReadFile(units + "/other.service"), "[Unit]\n") << "an empty name removed nothing";
}

TEST(SystemdUnitFilesTest, CreateInAMissingDirectoryFails) {
  const testing::ScratchDir directory;
  const auto created = UnitCreate("a.service", "x", directory / "missing");
  ASSERT_FALSE(created.has_value());
  // The / binds tighter than +, so the path is joined first and then placed between the two texts.
  // The error also shows that the missing parent directory is not created.
  EXPECT_EQ(created.error().Message(), "open " + directory / "missing/a.service" + ": no such file or directory");
}

}  // namespace
}  // namespace mivra::host
