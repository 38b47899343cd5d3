/*
 * Checks that a configuration survives the trip through its YAML file and that bad or interrupted
 * files do no harm. Text written into a per-test directory goes through ReadConfig, which lays it
 * over defaults and draws missing credentials, and SaveConfig turns a configuration back into text
 * that must read back equal. Both also have effects beyond their result: secrets become known to
 * the masking code, and a save replaces the shared instance. The remaining tests cover atomic
 * replacement, the time-stamped copy, the commented example and loading with no installation
 * present.
 */
#include "config/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/files.h"
#include "core/secrets.h"
#include "support/files.h"
#include "support/missing_peer.h"

namespace mivra::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MIVRA_REGISTRY_ALIAS", "", 1);
    // The process id and the test name keep parallel runs apart, so DecodeErrors works in
    // "mivra-config-<pid>-DecodeErrors".
    dir_ = fs::temp_directory_path() / ("mivra-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by a crashed run could have the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("MIVRA_REGISTRY_ALIAS");
    fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(ConfigFileTest, AMinimalFileBecomesACompleteConfiguration) {
  // The unknown key at the end must be ignored, not refused.
  const auto read = ReadConfig(write("min.yml",
                                     "admins:\n  - email: a@example.com\napp:\n  host: panel.example.com\n"
                                     "registry_dns: ''\nunknown_key: [1, 2]\n"));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->Admins.size(), 1u);
  EXPECT_EQ(read->Admins[0].Email, "a@example.com");
  EXPECT_EQ(read->App.Host, "panel.example.com");
  // This is the installed default and not the path just read: reading a file does not record where
  // it was.
  EXPECT_EQ(read->App.ConfigFile, "/usr/local/mivra/config/config.yml");
  EXPECT_EQ(read->Web.UiPortHttps, 443);
  EXPECT_EQ(read->UpdateService.LogRotation.Settings.size(), 6u);
  EXPECT_EQ(read->Docker.StackServiceApiDeployReplicas, 1);
  // The file names no password, so one of 16 characters is drawn while reading.
  EXPECT_EQ(read->Db.Password.size(), 16u);
  EXPECT_THAT(read->App.Key, StartsWith("base64:"));
}

TEST_F(ConfigFileTest, PresentKeysReplaceAbsentKeysKeepListsAreReplacedWhole) {
  // The file mixes the cases on purpose: a present value, an empty key, a list shorter than its
  // default and mappings with only some of their keys.
  const std::string path =
      write("db.yml",
            "db:\n  password: kept-secret\nregistry_dns: ''\napp:\n  key: ''\n  debug: false\n"
            "update_service:\n  log_rotation:\n    settings: [weekly]\n  backup_rotation:\n    storelast: 9\n");
  const auto first = ReadConfig(path);
  // Reading the same file twice separates what the file fixes from what is random.
  const auto second = ReadConfig(path);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->Db.Password, "kept-secret");
  // Credentials that were drawn are not written back by reading, so until a save each read gives
  // different ones.
  EXPECT_NE(first->Db.User, second->Db.User) << "credentials the file lacks are drawn anew";
  EXPECT_THAT(first->App.Key, StartsWith("base64:")) << "an empty key is generated";
  // The six default settings are replaced by the one listed, not merged with it.
  EXPECT_EQ(first->UpdateService.LogRotation.Settings, std::vector<std::string>{"weekly"});
  // The sibling key that the file leaves out keeps its default although its mapping is present.
  EXPECT_EQ(first->UpdateService.LogRotation.Name, "installer-update");
  EXPECT_EQ(first->UpdateService.BackupRotation.StoreLast, 9);
}

TEST_F(ConfigFileTest, DecodeErrors) {
  // An empty file is an error. Treating it as a file with no keys would silently yield a full
  // default configuration with new passwords.
  const std::string empty = write("empty.yml", "");
  const auto read = ReadConfig(empty);
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().Message(), StartsWith("failed to decode config \"" + empty + "\": "));
  EXPECT_THAT(read.error().Message(), HasSubstr("EOF"));

  const auto wrong_type = ReadConfig(write("type.yml", "web:\n  ui_port_http: eighty\n"));
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_THAT(wrong_type.error().Message(), StartsWith("failed to decode config "));

  const auto missing = ReadConfig((dir_ / "absent.yml").string());
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened is reported without the "failed to decode" prefix, since decoding
  // never began.
  EXPECT_EQ(missing.error().Message(), "open " + (dir_ / "absent.yml").string() + ": no such file or directory");
}

TEST_F(ConfigFileTest, WhatIsNoConfigurationFileIsRefusedBeforeItIsParsed) {
  fs::create_directories(dir_ / "directory.yml");
  // The host value alone is as long as the limit, so the keys around it push the file over.
  const std::string huge = write("huge.yml", "app:\n  host: " + std::string(core::kMaxYamlFileSize, 'a') + "\n");
  // /dev/zero has no end and reports no useful size, so the limit has to count the bytes read; a
  // check of the file size alone would let it through.
  const std::pair<std::string, std::string> cases[] = {
      {(dir_ / "directory.yml").string(), "read " + (dir_ / "directory.yml").string() + ": is a directory"},
      {huge, "read " + huge + ": more than 4194304 bytes"},
      {"/dev/zero", "read /dev/zero: more than 4194304 bytes"},
  };
  for (const auto& [path, message] : cases) {
    const auto read = ReadConfig(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().Message(), message);
  }
}

TEST_F(ConfigFileTest, SavedConfigurationReadsBackEqual) {
  auto fresh = NewConfig();
  ASSERT_TRUE(fresh.has_value());
  Config original = *fresh;
  // These values hold characters that YAML or URLs treat specially, and empty strings, so a
  // missing quote or a dropped empty field would break the comparison at the end.
  original.Admins = {{"", "админ@example.com", "pässword"}, {"https://x/?a=1&b=2", "b@example.com", ""}};
  original.DockerRegistryDnsDealer = "";
  original.App.Debug = false;
  original.App.DemoMode = true;
  original.Db.Password = "it's \"quoted\": #yes";
  // The second node has no disks and must come back with an empty list.
  original.Cluster.Nodes = {{"198.18.0.11", "node-a", {"/dev/vdb", "/dev/vdc"}}, {"198.18.0.12", "node-b", {}}};
  const std::string path = (dir_ / "config.yml").string();
  ASSERT_TRUE(SaveConfig(path, original).has_value());

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask removes the file type bits. What remains gives the group read access and others none,
  // which matters because the file holds passwords.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  const std::string text = testing::ReadFile(path);
  EXPECT_THAT(text, HasSubstr("админ@example.com")) << "non-ASCII is written as it is";
  EXPECT_THAT(text, HasSubstr("storelast: 5"));
  EXPECT_THAT(text, HasSubstr("existed_certificate:"));
  // Saving also makes this configuration the one that the rest of the process sees.
  EXPECT_EQ(ConfigInstance(), original);

  const YAML::Node document = YAML::Load(text);
  std::vector<std::string> keys;
  for (const auto& entry : document) keys.push_back(entry.first.as<std::string>());
  // A vector is compared, so the order of the top-level keys is fixed as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"admins", "web", "storage", "ampq", "db", "redis", "app", "update_service",
                                            "docker", "registry_dns", "cluster"}));

  auto read = ReadConfig(path);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // Os does not come back from the file with its saved value, so it is taken over before the
  // comparison.
  read->Os = original.Os;
  EXPECT_EQ(*read, original);
}

TEST_F(ConfigFileTest, ReadingAndSavingMakeThePasswordsAndKeysKnownSecrets) {
  const auto read = ReadConfig(write("secrets.yml",
                                     "admins:\n- email: a@b.c\n  password: admin-Pass-1\ndb:\n  password: db-Pass-2\n"
                                     "cluster:\n  join_token_manager: SWMTKN-1-token\n"));
  ASSERT_TRUE(read) << read.error().Message();
  // Three of the five values were in the file and two were generated while reading. All must be
  // masked, so registration has to happen after missing secrets are drawn.
  EXPECT_EQ(
      core::MaskSecrets("admin-Pass-1 db-Pass-2 SWMTKN-1-token " + read->Redis.RedisPassword + " " + read->App.Key),
      "*** *** *** *** ***");

  Config saved = *read;
  // The password is changed after the read, so only the save can have made it known.
  saved.Ampq.AmpqPassword = "broker-Pass-3";
  ASSERT_TRUE(SaveConfig((dir_ / "saved.yml").string(), saved));
  EXPECT_EQ(core::MaskSecrets("broker-Pass-3"), "***");
}

TEST_F(ConfigFileTest, SaveToTmpFileNamesTheCopyByTime) {
  const fs::path previous = fs::current_path();
  // A copy placed in the current directory lands in dir_ and goes away with it. The old directory
  // is restored before the first assertion, so a failure cannot leave later tests in a removed
  // one.
  fs::current_path(dir_);
  const auto path = SaveToTmpFile(GetDefaults());
  fs::current_path(previous);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // The time has the RFC 3339 form, ending in Z or in an offset such as +02:00.
  EXPECT_TRUE(
      std::regex_match(fs::path(*path).filename().string(),
                       std::regex(R"(mivra_install_config_\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\.yml)")))
      << *path;
}

TEST_F(ConfigFileTest, AnInterruptedSaveLeavesTheOldFileWhole) {
  const std::string path = (dir_ / "config.yml").string();
  ASSERT_TRUE(SaveConfig(path, GetDefaults()).has_value());
  const std::string before = testing::ReadFile(path);
  // The block runs in a child process. It writes half of the text and then kills itself with
  // SIGKILL, which cannot be caught, so no cleanup code runs. The old file stays whole only if new
  // data goes to a temporary file that replaces it after the callback has succeeded.
  EXPECT_EXIT(
      {
        const std::string text = EncodeConfig(GetDefaults());
        (void)core::WriteFileAtomic(path, 0640, [&](int fd) -> core::Result<void> {
          (void)core::WriteAll(fd, std::string_view(text).substr(0, text.size() / 2));
          ::raise(SIGKILL);
          return {};
        });
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(testing::ReadFile(path), before);

  // Here the callback reports an error while the process lives on, so the writer can remove its
  // temporary file itself.
  const auto failed = core::WriteFileAtomic(
      path, 0640, [](int) -> core::Result<void> { return std::unexpected(core::Error("no space left on device")); });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(testing::ReadFile(path), before);
  std::size_t leftovers = 0;
  // The comparison adds 1 for each name other than config.yml. The killed child leaves one file
  // and the failed write none, so the sum is 1.
  for (const auto& entry : fs::directory_iterator(dir_)) leftovers += entry.path().filename() != "config.yml";
  EXPECT_EQ(leftovers, 1u) << "the killed writer's temporary file stays; the failed one is removed";
}

TEST_F(ConfigFileTest, ExampleFile) {
  ::setenv("MIVRA_PUBLIC_RESOLVER", "127.0.0.1", 1);
  const std::string path = (dir_ / "x.yml").string();
  ASSERT_TRUE(MakeExample(path).has_value());
  ::unsetenv("MIVRA_PUBLIC_RESOLVER");
  std::istringstream lines(testing::ReadFile(path));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // The lines are indexed up to 4 below, so the count must hold first.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], "admins: # list of admins which will be created after installation");
  EXPECT_EQ(all[3], "app:");
  // The host depends on the machine, so any text without spaces is accepted there.
  EXPECT_TRUE(std::regex_match(
      all[4], std::regex(R"(  host: \S+  # hostname or IP address which will be used by parts of application)")))
      << all[4];
  // Parsing the file again shows that the added comments leave it valid YAML with two admins.
  const YAML::Node document = YAML::LoadFile(path);
  EXPECT_EQ(document["admins"].size(), 2u);
}

TEST_F(ConfigFileTest, TheExampleIsNeverWrittenThroughASymbolicLink) {
  const std::string target = write("target", "kept\n");
  const std::string link = (dir_ / "link.yml").string();
  fs::create_symlink(target, link);
  ::setenv("MIVRA_PUBLIC_RESOLVER", "127.0.0.1", 1);
  const auto written = MakeExample(link);
  ::unsetenv("MIVRA_PUBLIC_RESOLVER");
  ASSERT_FALSE(written.has_value());
  // The message names the link and not its target, so the user can see which path was refused.
  EXPECT_EQ(written.error().Message(),
            "failed to save config: refusing to replace \"" + link + "\": it is a symbolic link");
  EXPECT_EQ(testing::ReadFile(target), "kept\n");
}

TEST_F(ConfigFileTest, LoadConfigWithoutAnInstallation) {
  // The path is absolute and fixed, so the outcome depends on the machine: where that file exists,
  // the error expected below cannot occur.
  MIVRA_REQUIRE_PEER(
      std::string(fs::exists("/usr/local/mivra/config/config.yml") ? "this machine has an installation" : ""));
  const auto loaded = LoadConfig();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), "can't find installation by config: \"/usr/local/mivra/config/config.yml\"");
}

}  // namespace
}  // namespace mivra::config
