#include "cert/certificate_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra::cert {
namespace {

unsigned int modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The names in `directory`.
std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

TEST(CertificateFilesTest, BothFilesReplacedTogetherWithMode0600) {
  const testing::ScratchDir dir;
  testing::WriteFile(dir / "cert.crt", "old certificate");
  testing::WriteFile(dir / "priv.key", "old key");
  std::filesystem::permissions(dir / "priv.key", std::filesystem::perms(0644));
  auto saved = SaveCertificateAndKey(dir / "cert.crt", "new certificate", dir / "priv.key", "new key");
  ASSERT_TRUE(saved.has_value()) << saved.error().error.Message();
  EXPECT_EQ(testing::ReadFile(dir / "cert.crt"), "new certificate");
  EXPECT_EQ(testing::ReadFile(dir / "priv.key"), "new key");
  EXPECT_EQ(modeOf(dir / "cert.crt"), 0600u);
  EXPECT_EQ(modeOf(dir / "priv.key"), 0600u);
  EXPECT_EQ(namesIn(dir.Path()), (std::set<std::string>{"cert.crt", "priv.key"}));
}

// Whenever the key cannot be saved, the certificate stays the one that goes with the old key.
TEST(CertificateFilesTest, AFailureNeverPairsANewCertificateWithAnOldKey) {
  struct Case {
    std::string name;
    bool old_pair;                                       // a pair exists before
    std::function<std::string(const std::string&)> key;  // the key path in the scratch directory
    PairFile failing;
  };
  const Case cases[] = {
      {"key directory missing", true, [](const std::string& dir) { return dir + "/missing/priv.key"; }, PairFile::Key},
      {"key cannot take its name", true,
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/priv.key/busy");
         return dir + "/priv.key";
       },
       PairFile::Key},
      {"key cannot take its name, no certificate before", false,
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/priv.key/busy");
         return dir + "/priv.key";
       },
       PairFile::Key},
  };
  for (const Case& test : cases) {
    const testing::ScratchDir dir;
    if (test.old_pair) testing::WriteFile(dir / "cert.crt", "old certificate");
    const std::string key = test.key(dir.Path());
    std::set<std::string> before = namesIn(dir.Path());
    auto saved = SaveCertificateAndKey(dir / "cert.crt", "new certificate", key, "new key");
    ASSERT_FALSE(saved.has_value()) << test.name;
    EXPECT_EQ(saved.error().file, test.failing) << test.name;
    EXPECT_EQ(namesIn(dir.Path()), before) << test.name;
    if (test.old_pair) {
      EXPECT_EQ(testing::ReadFile(dir / "cert.crt"), "old certificate") << test.name;
    }
  }
}

TEST(CertificateFilesTest, ACertificateThatCannotBeWrittenLeavesBothAlone) {
  const testing::ScratchDir dir;
  testing::WriteFile(dir / "priv.key", "old key");
  auto saved = SaveCertificateAndKey(dir / "missing/cert.crt", "new certificate", dir / "priv.key", "new key");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().file, PairFile::Certificate);
  EXPECT_EQ(testing::ReadFile(dir / "priv.key"), "old key");
  EXPECT_EQ(namesIn(dir.Path()), std::set<std::string>{"priv.key"});
}

}  // namespace
}  // namespace mivra::cert
