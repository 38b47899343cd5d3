/*
 * Drives SelfUpdate, SwapExecutable and SelfUpdateIfRequired against a small program in a scratch
 * directory, mostly with downloads from a local HTTPS server. A test registers answers with Serve,
 * calls the updater with a URL of that server, then judges the outcome by the program's bytes, its
 * mode, the names in its directory, the error text and the log. The path last given to
 * installExecutable is shared through executable_, and files() and expectUntouched look there, so
 * a test that moves the program has to go through that helper. SetUp puts the running version at
 * 1.1.0, and the updates on offer claim 1.2.0.
 */
#include "update/self_update.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "core/build_info.h"
#include "core/exec.h"
#include "core/unique_fd.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/mount_namespace.h"
#include "support/test_log.h"
#include "unit/update/compression.h"
#include "unit/update/update_server.h"

namespace mivra::update {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;

const core::Context kBackground = core::Context::Background();
// The line the version stub prints for -version.
const std::string kStubVersionLine = R"({"Version":"1.2.0","CommitHash":"stub","BuildNumber":"1","Date":"2024-01-01"})"
                                     "\n";

// Returns 0 when stat fails, so a missing file shows up as a mismatch with 0755. The mask drops
// the file type and keeps the permission, set-id and sticky bits: a regular file's 0100755 becomes
// 0755.
unsigned int modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A copy of a small executable, `installer` in a scratch directory, and a server that offers a newer one.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The version is process-wide state that decides what counts as newer, so TearDown has to put
    // the original back for tests that run later in the same binary.
    build::SetVersion("1.1.0");
    // The tests search the log for substrings, and lines from an earlier test would satisfy them.
    testing::ClearTestLog();
    installExecutable(dir_.Path());
  }
  void TearDown() override { build::SetVersion(build::Original().Version); }

  // Puts the old program at `directory`/installer and returns its path.
  std::string installExecutable(const std::string& directory) {
    // Sets executable_ as well as writing the file. A second call for the same directory
    // overwrites a replaced program with the old one, which is how the loops below reset between
    // cases.
    executable_ = directory + "/installer";
    testing::WriteFile(executable_, old_);
    // Replaces the whole mode, so the later checks for exactly 0755 do not depend on the umask.
    std::filesystem::permissions(executable_, std::filesystem::perms(0755));
    return executable_;
  }

  // What `path -version` prints.
  static std::string versionLine(const std::string& path) {
    // A failed run comes back as text starting with "error: ", which can never equal the expected
    // version line, so the comparison fails and shows the reason.
    const core::CapturedRun ran = core::Local().Capture(kBackground, core::Command{path, {"-version"}});
    if (ran.error) return "error: " + ran.error->Message();
    return ran.std_out;
  }

  // The names in the executable's directory.
  std::set<std::string> files() const {
    // Directory iteration has no fixed order, so a set makes the comparison independent of it. Dot
    // files are included, which is how leftovers such as .installer.old are noticed.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(executable_).parent_path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  // The executable is the old program, and nothing is left beside it.
  void expectUntouched(const std::string& name) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping the whole program's bytes into
    // the test output.
    EXPECT_TRUE(ReadFile(executable_) == old_) << name;
    EXPECT_EQ(modeOf(executable_), 0755u) << name;
    EXPECT_EQ(files(), std::set<std::string>{"installer"}) << name;
  }

  testing::UpdateServer server_;
  testing::ScratchDir dir_;
  std::string executable_;
  // The tag makes the two programs differ in content, so comparing bytes tells which one is
  // installed.
  const std::string old_ = testing::VersionStub("#old");
  const std::string new_ = testing::VersionStub("#new");
};

TEST_F(SelfUpdateTest, PlainGzipAndBzip2DownloadsReplaceTheExecutable) {
  struct Case {
    std::string name;
    net::ServerResponse answer;
  };
  // In the last case two layers have to come off in order: the gzip encoding of the response
  // first, then the bzip2 content beneath it, so Gzip(Bzip2(new_)) becomes Bzip2(new_) and then
  // new_.
  const net::Headers gzip_encoded{{"Content-Encoding", "gzip"}};
  const Case cases[] = {
      {"plain", {200, {}, new_}},
      {"partial content", {206, {}, new_}},
      {"gzip content encoding", {200, gzip_encoded, testing::Gzip(new_)}},
      {"bzip2 content", {200, {}, testing::Bzip2(new_)}},
      {"bzip2 in gzip content encoding", {200, gzip_encoded, testing::Gzip(testing::Bzip2(new_))}},
  };
  for (const Case& test : cases) {
    // The previous case left the new program in place. Without this reset, later cases would pass
    // even if the update changed nothing.
    installExecutable(dir_.Path());
    // A leftover .old must neither block the swap nor survive it: the directory has to hold only
    // the installer afterwards.
    testing::WriteFile(dir_ / ".installer.old", "left by an earlier update");
    server_.Serve("/1.2.0/installer", test.answer);

    auto updated = SelfUpdate(kBackground, "1.2.0", server_.Url("/1.2.0/installer"), executable_);
    ASSERT_TRUE(updated.has_value()) << test.name << ": " << updated.error().Message();
    EXPECT_TRUE(ReadFile(executable_) == new_) << test.name;
    EXPECT_EQ(modeOf(executable_), 0755u) << test.name;
    EXPECT_EQ(versionLine(executable_), kStubVersionLine) << test.name;
    EXPECT_EQ(files(), std::set<std::string>{"installer"}) << test.name;
  }
  EXPECT_EQ(server_.Requests().back().headers.Get("Accept-Encoding"), "gzip");
  const std::string log = testing::TestLogContents();
  // The log is not cleared between the cases, so these checks show that each line was written at
  // least once, not once for every case.
  EXPECT_THAT(log, HasSubstr("update current \"1.1.0\" to new version \"1.2.0\" from url: \"" +
                             server_.Url("/1.2.0/installer") + "\""));
  EXPECT_THAT(log, HasSubstr("downloaded file reports version 1.2.0"));
  EXPECT_THAT(log, HasSubstr("update to new version done: 1.2.0"));
}

// The cases share one installed program with no reset between them. The expectUntouched call that
// ends each round also vouches for the starting state of the next.
TEST_F(SelfUpdateTest, RefusedDownloadsLeaveTheExecutableUntouched) {
  struct Case {
    std::string name;
    std::string url;
    std::string message;  // the start of the error's message
  };
  // The expected message names the scheme, so the address has to be turned down for being http and
  // not because connecting to it failed. The redirect case expects the same text with the
  // redirect's target in it.
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/installer";
  std::string arm64 = new_;
  // The ELF identification takes 16 bytes and e_type two more, so e_machine starts at offset 18.
  // It is little-endian: 183 fits the low byte, and the high byte is already 0 because x86-64 is
  // 62.
  arm64[18] = static_cast<char>(183);  // e_machine: EM_AARCH64
  std::string elf32 = new_;
  // The class byte follows the four magic bytes. The rest of the file is still the good program,
  // so only this byte can cause the refusal.
  elf32[4] = 1;  // EI_CLASS: ELFCLASS32
  server_.Serve("/to-http", net::ServerResponse{302, {{"Location", plain_url}}, ""});
  // Begins the way a bzip2 stream does, so it is unpacked instead of being taken for a plain file,
  // and fails once the filler is read as compressed data.
  server_.Serve("/broken.bz2", "BZh91AY&SY" + std::string(500, 'x'));
  // This cuts the stream only while the compressed stub is longer than 3000 bytes. A shorter stub
  // would be served whole and the case would no longer be refused.
  server_.Serve("/truncated.gz",
                net::ServerResponse{200, {{"Content-Encoding", "gzip"}}, testing::Gzip(new_).substr(0, 3000)});
  server_.Serve("/empty", "");
  // The body itself is not empty, since gzip adds a header and trailer, so emptiness has to be
  // judged after decompression.
  server_.Serve("/empty.gz", net::ServerResponse{200, {{"Content-Encoding", "gzip"}}, testing::Gzip("")});
  // Running this script would print the wanted version, so the case shows that the file format is
  // checked and not just the output.
  server_.Serve("/script", "#!/bin/sh\necho '{\"Version\":\"1.2.0\"}'\n");
  server_.Serve("/arm64", arm64);
  server_.Serve("/elf32", elf32);
  // Both are genuine executables that pass the format check. The first exits with 0 and prints
  // nothing for -version, the second exits with a failure, so they reach the two different version
  // errors.
  server_.Serve("/silent", ReadFile("/bin/true"));
  server_.Serve("/failing", ReadFile("/bin/false"));
  const Case cases[] = {
      {"http address", plain_url, "Get \"" + plain_url + "\": unsupported protocol scheme \"http\" (HTTPS only)"},
      {"redirect to http", server_.Url("/to-http"),
       "Get \"" + plain_url + "\": unsupported protocol scheme \"http\" (HTTPS only)"},
      {"not found", server_.Url("/missing"), "Non 2XX response when downloading update: 404 Not Found"},
      {"broken bzip2", server_.Url("/broken.bz2"), "bzip2: data integrity error"},
      {"truncated gzip", server_.Url("/truncated.gz"), "gzip: unexpected EOF"},
      {"empty", server_.Url("/empty"), "downloaded file is empty"},
      {"empty after decompression", server_.Url("/empty.gz"), "downloaded file is empty"},
      {"script", server_.Url("/script"), "downloaded file is not an x86-64 ELF executable"},
      {"executable for another machine", server_.Url("/arm64"), "downloaded file is not an x86-64 ELF executable"},
      {"32-bit executable", server_.Url("/elf32"), "downloaded file is not an x86-64 ELF executable"},
      {"no version line", server_.Url("/silent"), "downloaded file printed no version line for -version: \"\""},
      {"version run fails", server_.Url("/failing"), "downloaded file failed to print its version: "},
  };
  for (const Case& test : cases) {
    auto updated = SelfUpdate(kBackground, "1.2.0", test.url, executable_);
    ASSERT_FALSE(updated.has_value()) << test.name;
    EXPECT_THAT(updated.error().Message(), StartsWith(test.message)) << test.name;
    // The log grows over the loop, but the quoted URL differs in every case, so a match cannot
    // come from an earlier round.
    EXPECT_THAT(testing::TestLogContents(),
                HasSubstr("failed to self-update from " + core::Quote(test.url) + ": " + test.message))
        << test.name;
    expectUntouched(test.name);
  }
}

TEST_F(SelfUpdateTest, UnverifiedServerLeavesTheExecutableUntouched) {
  // The program offered is the good one, which leaves the server's certificate as the only ground
  // for refusal.
  testing::UpdateServer stranger(/*trusted=*/false);
  stranger.Serve("/installer", new_);
  auto updated = SelfUpdate(kBackground, "1.2.0", stranger.Url("/installer"), executable_);
  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().Message(), HasSubstr("tls: failed to verify certificate"));
  expectUntouched("unverified");
}

TEST_F(SelfUpdateTest, FullDiskFailsBeforeTheSwap) {
  const std::string small = dir_ / "small";
  std::filesystem::create_directory(small);
  // Once the old program is installed about 64 KiB remain, while the download carries 256 KiB of
  // padding, so writing the new file runs out of space.
  const testing::ScopedTmpfs tmpfs(small, old_.size() + 64 * 1024);
  // Has to come before the install: without the mount, the directory would lie on the ordinary
  // disk and the update would have room to succeed.
  MIVRA_REQUIRE_PEER(std::string(tmpfs.Mounted() ? "" : "needs root to mount a small tmpfs"));
  installExecutable(small);
  server_.Serve("/installer", testing::VersionStub(std::string(256 * 1024, '#')));
  auto updated = SelfUpdate(kBackground, "1.2.0", server_.Url("/installer"), executable_);
  ASSERT_FALSE(updated.has_value());
  // The temporary name ends in a varying part, so the message is matched by its start and its
  // reason separately. expectUntouched then shows that the partly written file was removed.
  EXPECT_THAT(updated.error().Message(), StartsWith("write " + small + "/.installer.new."));
  EXPECT_THAT(updated.error().Message(), HasSubstr(": no space left on device"));
  expectUntouched("full disk");
}

TEST_F(SelfUpdateTest, UpdatesAtTheSameTimeRunOneAfterAnother) {
  server_.Serve("/installer", new_);
  // Sized up front and never resized, so the reference each thread captures stays valid, and each
  // thread writes only its own element.
  std::vector<core::Result<void>> results(4);
  {
    // The inner scope is what waits for the updates: destroying a jthread joins it, so all four
    // have finished before the results are read.
    std::vector<std::jthread> updates;
    for (auto& result : results)
      updates.emplace_back([&] { result = SelfUpdate(kBackground, "1.2.0", server_.Url("/installer"), executable_); });
  }
  for (const auto& result : results) EXPECT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_TRUE(ReadFile(executable_) == new_);
  EXPECT_EQ(files(), std::set<std::string>{"installer"});
}

TEST_F(SelfUpdateTest, RemovesTheNewFilesOfKilledReplacementsButNotOneInUse) {
  // What killed replacements leave: full copies that no process holds any more.
  testing::WriteFile(dir_ / ".installer.new.a1b2c3", new_);
  testing::WriteFile(dir_ / ".installer.new.d4e5f6", new_);
  // One that another replacement is writing holds its lock.
  testing::WriteFile(dir_ / ".installer.new.in-use", new_);
  // An flock belongs to the open file description, so the updater's own open of this file
  // conflicts with it even inside the same process. The descriptor has to stay open until
  // SelfUpdate returns, because closing it would release the lock.
  const core::UniqueFd in_use(::open((dir_ / ".installer.new.in-use").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(in_use.Get(), LOCK_EX), 0);
  server_.Serve("/installer", new_);

  ASSERT_TRUE(SelfUpdate(kBackground, "1.2.0", server_.Url("/installer"), executable_).has_value());

  EXPECT_EQ(files(), (std::set<std::string>{"installer", ".installer.new.in-use"}));
}

TEST_F(SelfUpdateTest, SwapNeverLeavesTheNameEmpty) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool rename_fails;
    std::string executable;  // its content afterwards
    std::set<std::string> files;
    std::string message;  // empty: succeeds
  };
  const std::string exe = dir_ / "installer";
  const std::string old_file = dir_ / ".installer.old";
  const std::string replacement = dir_ / "replacement";
  // When the rename fails, no .old may remain, so the swap has to take back the link it made. In
  // the last case a non-empty directory holds the .old name and cannot be cleared like a stale
  // file, so linking fails before the program is touched and the directory stays.
  const Case cases[] = {
      {"no failure", [] {}, false, new_, {"installer"}, ""},
      {"stale .old", [&] { testing::WriteFile(old_file, "older"); }, false, new_, {"installer"}, ""},
      {"replacement cannot move",
       [] {},
       true,
       old_,
       {"installer", "replacement"},
       "rename " + replacement + " " + exe + ": injected"},
      {"no .old link possible",
       [&] { std::filesystem::create_directories(old_file + "/busy"); },
       false,
       old_,
       {"installer", "replacement", ".installer.old"},
       "link " + exe + " " + old_file + ": file exists"},
  };
  for (const Case& test : cases) {
    // Wipes everything, including the directory or replacement file an earlier case left, so that
    // the exact set of names can be compared.
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directory(dir_.Path());
    installExecutable(dir_.Path());
    testing::WriteFile(replacement, new_);
    test.setup();
    int renames = 0;
    // Stands in for the rename step so the state just before it can be inspected. Unless the case
    // injects a failure it goes on to the real RenameFile, and the count shows that a successful
    // swap takes a single rename, with no moment when the name is missing.
    const auto rename = [&](const std::string& from, const std::string& to) -> core::Result<void> {
      ++renames;
      // When the one rename runs, the name still holds the old program and .old links to it.
      EXPECT_TRUE(ReadFile(exe) == old_) << test.name;
      EXPECT_TRUE(ReadFile(old_file) == old_) << test.name;
      if (test.rename_fails) return std::unexpected(core::Error("rename " + from + " " + to + ": injected"));
      return RenameFile(from, to);
    };
    auto swapped = SwapExecutable(exe, replacement, rename);
    if (test.message.empty()) {
      EXPECT_TRUE(swapped.has_value()) << test.name << ": " << swapped.error().Message();
      EXPECT_EQ(renames, 1) << test.name;
    } else {
      ASSERT_FALSE(swapped.has_value()) << test.name;
      EXPECT_EQ(swapped.error().Message(), test.message) << test.name;
    }
    EXPECT_EQ(files(), test.files) << test.name;
    EXPECT_TRUE(ReadFile(exe) == test.executable) << test.name;
  }
}

TEST_F(SelfUpdateTest, SelfUpdateIfRequiredFollowsTheChannel) {
  server_.Serve("/index.json", R"({"channels": {"stable": ")" + server_.Url("/stable.json") + R"(", "current": ")" +
                                   server_.Url("/current.json") + R"("}})");
  server_.Serve("/stable.json", R"({"version": "1.2.0", "installer_url": ")" + server_.Url("/missing") + R"("})");
  // Offers the running version with an installer address that answers 404, so an attempted
  // download would surface as an error instead of the expected false.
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

  // Serves the same path again with a working address. The channel that has just failed must now
  // succeed, which shows that the failed attempt does not stand in the way of a later one.
  server_.Serve("/stable.json",
                R"({"version": "1.2.0", "installer_url": ")" + server_.Url("/1.2.0/installer") + R"("})");
  auto replaced = SelfUpdateIfRequired(kBackground, index, "stable", executable_);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
  EXPECT_TRUE(*replaced);
  EXPECT_TRUE(ReadFile(executable_) == new_);
}

}  // namespace
}  // namespace mivra::update
