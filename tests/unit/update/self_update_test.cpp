#include "update/self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/build_info.h"
#include "core/exec.h"
#include "support/files.h"
#include "support/mount_namespace.h"
#include "support/test_log.h"
#include "unit/update/compression.h"
#include "unit/update/update_server.h"

namespace mivra::update {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;

const core::Context kBackground = core::Context::Background();

unsigned int modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A copy of a small executable, `installer` in a scratch directory, and a server that offers a newer one.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build::SetVersion("1.1.0");
    testing::ClearTestLog();
    installExecutable(dir_.Path());
  }
  void TearDown() override { build::SetVersion(build::Original().Version); }

  // Puts the old program at `directory`/installer and returns its path.
  std::string installExecutable(const std::string& directory) {
    executable_ = directory + "/installer";
    testing::WriteFile(executable_, old_);
    std::filesystem::permissions(executable_, std::filesystem::perms(0755));
    return executable_;
  }

  // Standard output of running `path`.
  static std::string run(const std::string& path) {
    const core::CapturedRun ran = core::Local().Capture(kBackground, core::Command{path, {}});
    if (ran.error) return "error: " + ran.error->Message();
    return ran.std_out;
  }

  // The names in the scratch directory.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(executable_).parent_path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  // The executable is the old program and nothing was renamed.
  void expectUntouched(const std::string& name) {
    EXPECT_TRUE(ReadFile(executable_) == old_) << name;
    EXPECT_EQ(run(executable_), "old\n") << name;
    EXPECT_FALSE(files().contains(".installer.old")) << name;
  }

  testing::UpdateServer server_;
  testing::ScratchDir dir_;
  std::string executable_;
  const std::string old_ = testing::Script("old", 10);
  const std::string new_ = testing::Script("new");
};

TEST_F(SelfUpdateTest, PlainGzipAndBzip2DownloadsReplaceTheExecutable) {
  struct Case {
    std::string name;
    net::ServerResponse answer;
  };
  const net::Headers gzip_encoded{{"Content-Encoding", "gzip"}};
  const Case cases[] = {
      {"plain", {200, {}, new_}},
      {"partial content", {206, {}, new_}},
      {"gzip content encoding", {200, gzip_encoded, testing::Gzip(new_)}},
      {"bzip2 content", {200, {}, testing::Bzip2(new_)}},
      {"bzip2 in gzip content encoding", {200, gzip_encoded, testing::Gzip(testing::Bzip2(new_))}},
  };
  for (const Case& test : cases) {
    installExecutable(dir_.Path());
    // Left by an earlier attempt: a new file without the execute bits and an old executable.
    testing::WriteFile(dir_ / ".installer.new", "partial");
    std::filesystem::permissions(dir_ / ".installer.new", std::filesystem::perms(0600));
    testing::WriteFile(dir_ / ".installer.old", "older");
    server_.Serve("/1.2.0/installer", test.answer);

    auto updated = SelfUpdate(kBackground, "1.2.0", server_.Url("/1.2.0/installer"), executable_);
    ASSERT_TRUE(updated.has_value()) << test.name << ": " << updated.error().Message();
    EXPECT_TRUE(ReadFile(executable_) == new_) << test.name;
    EXPECT_EQ(modeOf(executable_), 0755u) << test.name;
    EXPECT_EQ(run(executable_), "new\n") << test.name;
    EXPECT_EQ(files(), std::set<std::string>{"installer"}) << test.name;
  }
  EXPECT_EQ(server_.Requests().back().headers.Get("Accept-Encoding"), "gzip");
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr("update current \"1.1.0\" to new version \"1.2.0\" from url: \"" +
                             server_.Url("/1.2.0/installer") + "\""));
  EXPECT_THAT(log, HasSubstr("update to new version done: 1.2.0"));
}

TEST_F(SelfUpdateTest, RefusedDownloadsLeaveTheExecutableUntouched) {
  struct Case {
    std::string name;
    std::string url;
    std::string message;  // the error's message, or a part of it
    bool nothing_written;
  };
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/installer";
  server_.Serve("/to-http", net::ServerResponse{302, {{"Location", plain_url}}, ""});
  server_.Serve("/broken.bz2", "BZh91AY&SY" + std::string(500, 'x'));
  server_.Serve("/truncated.gz",
                net::ServerResponse{200, {{"Content-Encoding", "gzip"}}, testing::Gzip(new_).substr(0, 3000)});
  const Case cases[] = {
      {"http address", plain_url, "Get \"" + plain_url + "\": unsupported protocol scheme \"http\" (HTTPS only)", true},
      {"redirect to http", server_.Url("/to-http"),
       "Get \"" + plain_url + "\": unsupported protocol scheme \"http\" (HTTPS only)", true},
      {"not found", server_.Url("/missing"), "Non 2XX response when downloading update: 404 Not Found", true},
      {"broken bzip2", server_.Url("/broken.bz2"), "bzip2: data integrity error", false},
      {"truncated gzip", server_.Url("/truncated.gz"), "gzip: unexpected EOF", false},
  };
  for (const Case& test : cases) {
    std::filesystem::remove(dir_ / ".installer.new");
    auto updated = SelfUpdate(kBackground, "1.2.0", test.url, executable_);
    ASSERT_FALSE(updated.has_value()) << test.name;
    EXPECT_EQ(updated.error().Message(), test.message) << test.name;
    EXPECT_THAT(testing::TestLogContents(),
                HasSubstr("failed to self-update from " + core::Quote(test.url) + ": " + test.message))
        << test.name;
    expectUntouched(test.name);
    if (test.nothing_written) {
      EXPECT_EQ(files(), std::set<std::string>{"installer"}) << test.name;
    }
  }
}

TEST_F(SelfUpdateTest, UnverifiedServerLeavesTheExecutableUntouched) {
  testing::UpdateServer stranger(/*trusted=*/false);
  stranger.Serve("/installer", new_);
  auto updated = SelfUpdate(kBackground, "1.2.0", stranger.Url("/installer"), executable_);
  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().Message(), HasSubstr("tls: failed to verify certificate"));
  expectUntouched("unverified");
  EXPECT_EQ(files(), std::set<std::string>{"installer"});
}

TEST_F(SelfUpdateTest, FullDiskFailsBeforeAnyRename) {
  const std::string small = dir_ / "small";
  std::filesystem::create_directory(small);
  const testing::ScopedTmpfs tmpfs(small, 64 * 1024);
  if (!tmpfs.Mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  installExecutable(small);
  server_.Serve("/installer", new_);
  auto updated = SelfUpdate(kBackground, "1.2.0", server_.Url("/installer"), executable_);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Message(), "write " + small + "/.installer.new: no space left on device");
  expectUntouched("full disk");
}

TEST_F(SelfUpdateTest, SwapRestoresTheOldExecutableWhenTheNewOneCannotTakeItsName) {
  struct Case {
    std::string name;
    std::set<int> failing;   // the renames that fail: 1 executable to .old, 2 .new to executable, 3 the restore
    std::string executable;  // its content after the swap, empty when none is there
    std::set<std::string> files;
    std::string message;
  };
  const std::string exe = dir_ / "installer";
  const std::string old_file = dir_ / ".installer.old";
  const std::string new_file = dir_ / ".installer.new";
  const Case cases[] = {
      {"no failure", {}, new_, {"installer"}, ""},
      {"executable cannot move",
       {1},
       old_,
       {"installer", ".installer.new"},
       "rename " + exe + " " + old_file + ": injected"},
      {"new file cannot move",
       {2},
       old_,
       {"installer", ".installer.new"},
       "rename " + new_file + " " + exe + ": injected"},
      {"restore fails too",
       {2, 3},
       "",
       {".installer.old", ".installer.new"},
       "rename " + new_file + " " + exe + ": injected; restoring the previous executable failed too: rename " +
           old_file + " " + exe + ": injected"},
  };
  for (const Case& test : cases) {
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directory(dir_.Path());
    installExecutable(dir_.Path());
    testing::WriteFile(new_file, new_);
    int call = 0;
    const auto rename = [&](const std::string& from, const std::string& to) -> core::Result<void> {
      if (test.failing.contains(++call))
        return std::unexpected(core::Error("rename " + from + " " + to + ": injected"));
      return RenameFile(from, to);
    };
    auto swapped = SwapExecutable(exe, rename);
    if (test.message.empty()) {
      EXPECT_TRUE(swapped.has_value()) << test.name << ": " << swapped.error().Message();
    } else {
      ASSERT_FALSE(swapped.has_value()) << test.name;
      EXPECT_EQ(swapped.error().Message(), test.message) << test.name;
    }
    EXPECT_EQ(files(), test.files) << test.name;
    EXPECT_TRUE(ReadFile(exe) == test.executable) << test.name;
    if (!test.files.contains("installer")) {
      EXPECT_TRUE(ReadFile(old_file) == old_) << test.name;
    }
  }
}

TEST_F(SelfUpdateTest, SelfUpdateIfRequiredFollowsTheChannel) {
  server_.Serve("/index.json", R"({"channels": {"stable": ")" + server_.Url("/stable.json") + R"(", "current": ")" +
                                   server_.Url("/current.json") + R"("}})");
  server_.Serve("/stable.json", R"({"version": "1.2.0", "installer_url": ")" + server_.Url("/missing") + R"("})");
  server_.Serve("/current.json", R"({"version": "1.1.0", "installer_url": ")" + server_.Url("/missing") + R"("})");
  server_.Serve("/1.2.0/installer", testing::Bzip2(new_));
  const std::string index = server_.Url("/index.json");

  auto unknown = SelfUpdateIfRequired(kBackground, index, "beta", executable_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "failed to check update: channel \"beta\" not found at: \"" + index + "\"");
  auto current = SelfUpdateIfRequired(kBackground, index, "current", executable_);
  ASSERT_TRUE(current.has_value()) << current.error().Message();
  EXPECT_FALSE(*current);
  expectUntouched("up to date");

  auto failed = SelfUpdateIfRequired(kBackground, index, "stable", executable_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "Non 2XX response when downloading update: 404 Not Found");
  expectUntouched("download failed");

  server_.Serve("/stable.json",
                R"({"version": "1.2.0", "installer_url": ")" + server_.Url("/1.2.0/installer") + R"("})");
  auto replaced = SelfUpdateIfRequired(kBackground, index, "stable", executable_);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(run(executable_), "new\n");
}

}  // namespace
}  // namespace mivra::update
