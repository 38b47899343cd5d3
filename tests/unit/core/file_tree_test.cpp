/*
 * Runs the removal, copy and directory helpers on real files, checking the exact error text and
 * what is left on disk afterwards. Each test builds its tree in its own ScratchDir, calls a
 * helper, and folds the Result into "ok" or its message so that a mismatch prints the cause. Steps
 * that need root or a mount pass MIVRA_REQUIRE_PEER a reason, which is empty when the condition is
 * met. The refusals to remove "/" are tried in a forked child, which sends one line per case
 * through a pipe for the parent to check.
 */
#include "core/file_tree.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/go_format.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/mount_namespace.h"
#include "support/scratch_dir.h"

namespace mivra::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ScopedTmpfs;
using testing::ScratchDir;
using ::testing::UnorderedElementsAre;

// Remove reports the path wording; RemoveDirContent and RemoveDirWithContents share the directory
// wording.
constexpr std::string_view kRootPathRefusal = "failed to remove path: path cannot be root folder '/'";
constexpr std::string_view kRootDirRefusal = "failed to remove directory: directory cannot be root folder '/'";

// A failed listing becomes a single element in angle brackets, so a matcher shows the error text
// instead of the test dereferencing an empty result. Callers compare with ElementsAre, so they
// also check that the names come back sorted.
std::vector<std::string> names(const std::string& dir) {
  auto listed = ReadDirNames(dir);
  return listed ? *listed : std::vector<std::string>{"<" + listed.error().Message() + ">"};
}

std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().Message(); }

// Changes the working directory for the length of a test.
class WorkingDir {
 public:
  // previous_ is initialised before the body runs, so it holds the old directory. If the change
  // throws, the destructor does not run and there is nothing to restore.
  explicit WorkingDir(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  // The test using this class declares it after its ScratchDir, so it is destroyed first and the
  // process has left the scratch directory before that object goes.
  ~WorkingDir() { fs::current_path(previous_); }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  fs::path previous_;
};

// The guards are exercised in a child process confined (chroot) to a scratch directory with a
// mount namespace of its own: a guard that failed could only empty that directory.
TEST(RemoveTest, RootFolderIsRefusedUnderEveryName) {
  MIVRA_REQUIRE_PEER(std::string(::geteuid() != 0 ? "confining the removals needs root (chroot)" : ""));
  ScratchDir scratch;
  // "/tmp/.." resolves only if tmp exists inside the confined root, and the bind mount needs an
  // existing directory to sit on.
  fs::create_directories(scratch / "tmp");
  fs::create_directories(scratch / "bind-of-root");
  // Lies directly in the directory that becomes "/", so it survives only if no case emptied the
  // root.
  testing::WriteFile(scratch / "sentinel", "still here");
  // The target is absolute: inside the chroot it means the scratch directory, but for the parent
  // process it means the real root.
  fs::create_symlink("/", scratch / "link-to-root");

  // The function pointer lets the three removers share one table; want is a refusal text or "ok".
  struct Case {
    Result<void> (*remove)(std::string_view);
    std::string_view path;
    std::string_view want;
  };
  // The order matters: the last row deletes link-to-root, which earlier rows still need. The
  // relative rows depend on the child having changed its directory to "/".
  const std::vector<Case> cases = {
      {Remove, "/", kRootPathRefusal},
      {Remove, "/.", kRootPathRefusal},
      {Remove, "//", kRootPathRefusal},
      {Remove, "/..", kRootPathRefusal},
      {Remove, "/tmp/..", kRootPathRefusal},
      {Remove, ".", kRootPathRefusal},  // the working directory is the root
      {Remove, "tmp/../", kRootPathRefusal},
      {Remove, "/bind-of-root", kRootPathRefusal},  // the root folder mounted elsewhere
      {RemoveDirContent, "/", kRootDirRefusal},
      {RemoveDirContent, "//.", kRootDirRefusal},
      {RemoveDirContent, "/link-to-root", kRootDirRefusal},
      {RemoveDirWithContents, "/", kRootDirRefusal},
      {RemoveDirWithContents, "/link-to-root/", kRootDirRefusal},
      {Remove, "/link-to-root", "ok"},  // the link goes, its target stays
  };

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Namespace and root changes made in the child do not touch the parent. Failed expectations in
  // the child would not reach the parent's test result either, so the child only reports text.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    // The steps depend on their order. The new namespace comes first, then private propagation
    // keeps the later bind mount from spreading outside it. chroot does not move the working
    // directory, so without the chdir "." would still lie outside the new root. The first failure
    // skips the rest, and no removal is attempted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::chroot(scratch.Path().c_str()) != 0 || ::chdir("/") != 0) {
      report = "confinement failed\n";
    } else {
      // After the chroot, "/" is the scratch directory, so this gives that same directory a second
      // name that a comparison of path text would not recognise.
      const bool bound = ::mount("/", "/bind-of-root", nullptr, MS_BIND, nullptr) == 0;
      for (const Case& test : cases) {
        // Without the bind mount this path is an ordinary directory that Remove may delete, so the
        // call is skipped and the wanted text is written in its place. The report thus keeps one
        // line per case.
        report += test.path == "/bind-of-root" && !bound ? std::string(test.want) : outcome(test.remove(test.path));
        report += '\n';
      }
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  // End of file arrives because the parent has closed its own write end and the child's closes
  // when it exits. Draining the pipe before waitpid means a child with a long report cannot block
  // on a full pipe while the parent waits for it.
  for (ssize_t count; (count = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  MIVRA_REQUIRE_PEER(std::string(report == "confinement failed\n" ? "no mount namespace or chroot here" : ""));

  std::istringstream lines(report);
  // Lines are matched to cases by position. If the child died early, getline leaves the fresh
  // string empty, which equals no wanted text, so the missing rows fail.
  for (const Case& test : cases) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, test.want) << "path " << test.path;
  }
  EXPECT_EQ(testing::ReadFile(scratch / "sentinel"), "still here");
  EXPECT_TRUE(fs::is_directory(scratch / "tmp"));
  // symlink_status examines the link itself; following it from here would lead to the real root.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "link-to-root")));
}

TEST(RemoveTest, RemovesTreesWithoutFollowingLinks) {
  ScratchDir scratch;
  // Every link to an existing target made below points into this directory, so a removal that
  // followed one would destroy the file checked at the end.
  fs::create_directories(scratch / "outside/keep");
  testing::WriteFile(scratch / "outside/keep/file", "kept");
  fs::create_directories(scratch / "tree/sub");
  testing::WriteFile(scratch / "tree/sub/file", "x");
  fs::create_directory_symlink(scratch / "outside", scratch / "tree/link-to-dir");
  fs::create_symlink(scratch / "outside/keep/file", scratch / "tree/sub/link-to-file");
  fs::create_directory_symlink(scratch / "outside", scratch / "top-link");
  fs::create_symlink(scratch / "nowhere", scratch / "dangling");

  EXPECT_EQ(outcome(Remove(scratch / "tree")), "ok");
  EXPECT_EQ(outcome(Remove(scratch / "top-link/")), "ok") << "a trailing slash does not lead into the target";
  EXPECT_EQ(outcome(Remove(scratch / "dangling")), "ok");
  // A path that does not exist, even below a missing parent, counts as removed, and so does the
  // empty path.
  EXPECT_EQ(outcome(Remove(scratch / "missing/path")), "ok");
  EXPECT_EQ(outcome(Remove("")), "ok");

  EXPECT_THAT(names(scratch.Path()), ElementsAre("outside"));
  EXPECT_EQ(testing::ReadFile(scratch / "outside/keep/file"), "kept");
}

TEST(RemoveTest, RemoveDirContentReportsEachFailureAndRemovesTheRest) {
  ScratchDir scratch;
  const std::string dir = scratch / "content";
  fs::create_directories(dir + "/busy-1");
  fs::create_directories(dir + "/busy-2");
  fs::create_directories(dir + "/nested/deeper");
  testing::WriteFile(dir + "/a-file", "a");
  testing::WriteFile(dir + "/nested/deeper/file", "b");
  testing::WriteFile(scratch / "target", "kept");
  fs::create_symlink(scratch / "target", dir + "/link");
  // Even root cannot remove a mount point: the two mounted directories fail, the rest goes.
  const ScopedTmpfs busy1(dir + "/busy-1", 1 << 20);
  // Both mounts are declared after scratch and are therefore destroyed before it.
  const ScopedTmpfs busy2(dir + "/busy-2", 1 << 20);
  MIVRA_REQUIRE_PEER(
      std::string(!busy1.Mounted() || !busy2.Mounted() ? "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)" : ""));
  // Written after mounting, so the file is on the tmpfs and not in the directory hidden beneath
  // it.
  testing::WriteFile(dir + "/busy-1/inside", "c");

  const WorkingDir in_scratch(scratch.Path());
  // The argument is relative with a redundant "./", while the expected message names the absolute
  // path without it, so this also checks that the path is resolved before it is reported.
  const Result<void> removed = RemoveDirContent("content/./");

  ASSERT_FALSE(removed.has_value());
  // The failures are gathered in one bracketed list, separated by a space and in name order.
  EXPECT_EQ(removed.error().Message(),
            Sprintf("failed to delete content in %q: [unlinkat %s/busy-1: device or resource busy "
                    "unlinkat %s/busy-2: device or resource busy]",
                    dir, dir, dir));
  EXPECT_THAT(names(dir), ElementsAre("busy-1", "busy-2"));
  EXPECT_THAT(names(dir + "/busy-1"), ElementsAre()) << "what is inside a mount point is removed";
  EXPECT_EQ(testing::ReadFile(scratch / "target"), "kept");
}

TEST(RemoveTest, RemoveDirWithContentsStopsAtTheFirstFailure) {
  ScratchDir scratch;
  const std::string dir = scratch / "content";
  // The names put the mount point between two files: in name order a-file is removed, b-busy fails
  // and c-file is never reached.
  fs::create_directories(dir + "/b-busy");
  testing::WriteFile(dir + "/a-file", "a");
  testing::WriteFile(dir + "/c-file", "c");
  const ScopedTmpfs busy(dir + "/b-busy", 1 << 20);
  MIVRA_REQUIRE_PEER(std::string(!busy.Mounted() ? "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)" : ""));

  const Result<void> removed = RemoveDirWithContents(dir);

  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Message(), "unlinkat " + dir + "/b-busy: device or resource busy");
  EXPECT_THAT(names(dir), ElementsAre("b-busy", "c-file"));
}

TEST(RemoveTest, RemoveDirWithContentsRemovesTheDirectory) {
  ScratchDir scratch;
  fs::create_directories(scratch / "dir/sub");
  testing::WriteFile(scratch / "dir/sub/file", "x");
  fs::create_directories(scratch / "real");
  testing::WriteFile(scratch / "real/file", "y");
  fs::create_directory_symlink(scratch / "real", scratch / "link");

  EXPECT_EQ(outcome(RemoveDirWithContents(scratch / "dir")), "ok");
  EXPECT_EQ(outcome(RemoveDirWithContents(scratch / "link")), "ok") << "the target is emptied, the link goes";
  // A missing directory is success for both functions, as it is for Remove.
  EXPECT_EQ(outcome(RemoveDirWithContents(scratch / "missing")), "ok");
  EXPECT_EQ(outcome(RemoveDirContent(scratch / "missing")), "ok");
  // Only the link's target remains from the setup, and the next check shows that it is empty.
  EXPECT_THAT(names(scratch.Path()), ElementsAre("real"));
  EXPECT_THAT(names(scratch / "real"), ElementsAre());
}

TEST(CopyTest, CopyDirectoryKeepsLinksOwnersAndModes) {
  MIVRA_REQUIRE_PEER(std::string(::geteuid() != 0 ? "setting owners needs root" : ""));
  ScratchDir scratch;
  const std::string src = scratch / "src";
  const std::string dst = scratch / "dst";
  fs::create_directories(src + "/sub");
  fs::create_directories(dst);
  testing::WriteFile(src + "/file", "data");
  testing::WriteFile(src + "/setuid", "#!/bin/sh\n");
  testing::WriteFile(src + "/sub/inner", "inner");
  fs::create_symlink("file", src + "/link");
  fs::create_symlink("/nonexistent/target", src + "/dangling");

  // The same table first sets owner and mode on the source and later gives the values expected of
  // the copy.
  struct Entry {
    std::string name;
    mode_t mode;  // 0 for a link, whose mode is not copied
    uid_t uid;
    gid_t gid;
  };
  // The ids differ so that a swapped or inherited one shows. The sub directory carries the
  // set-group-ID bit, which makes new files in it take group 1006, so inner having 1007 proves
  // that its group was set explicitly.
  const std::vector<Entry> entries = {
      {"file", 0640, 1001, 1002},   {"setuid", 04750, 1003, 1004}, {"sub", 02700, 1005, 1006},
      {"sub/inner", 0600, 0, 1007}, {"link", 0, 1008, 1009},       {"dangling", 0, 0, 0},
  };
  for (const Entry& entry : entries) {
    const std::string path = src + "/" + entry.name;
    // lchown changes a link and not its target. It comes before chmod because Linux clears the
    // set-user-ID bit of an executable when its owner changes, which would turn 04750 into 0750.
    ASSERT_EQ(::lchown(path.c_str(), entry.uid, entry.gid), 0) << path;
    if (entry.mode != 0) {
      ASSERT_EQ(::chmod(path.c_str(), entry.mode), 0) << path;
    }
  }

  ASSERT_EQ(outcome(CopyDirectory(src, dst)), "ok");

  EXPECT_THAT(names(dst), ElementsAre("dangling", "file", "link", "setuid", "sub"));
  EXPECT_EQ(fs::read_symlink(dst + "/link"), "file") << "a link is re-created, not followed";
  EXPECT_EQ(fs::read_symlink(dst + "/dangling"), "/nonexistent/target");
  EXPECT_EQ(testing::ReadFile(dst + "/file"), "data");
  EXPECT_EQ(testing::ReadFile(dst + "/sub/inner"), "inner");
  for (const Entry& entry : entries) {
    struct stat info {};
    // lstat again, since the dangling link has no target to examine and the other link must show
    // its own owner.
    ASSERT_EQ(::lstat((dst + "/" + entry.name).c_str(), &info), 0) << entry.name;
    EXPECT_EQ(info.st_uid, entry.uid) << entry.name;
    EXPECT_EQ(info.st_gid, entry.gid) << entry.name;
    if (entry.mode != 0) {
      // The mask drops the file type and keeps the special bits: a regular file's 0104750 becomes
      // 04750.
      EXPECT_EQ(info.st_mode & 07777, entry.mode) << entry.name;
    }
  }
}

TEST(CopyTest, CopyDirectoryStopsAtTheFirstError) {
  ScratchDir scratch;
  fs::create_directories(scratch / "src");
  fs::create_directories(scratch / "dst");
  testing::WriteFile(scratch / "src/a", "a");
  fs::create_symlink("a", scratch / "src/b");
  testing::WriteFile(scratch / "src/c", "c");
  // Occupies the name of the link, so a is copied, creating b fails and c is never reached.
  testing::WriteFile(scratch / "dst/b", "in the way");

  const Result<void> copied = CopyDirectory(scratch / "src", scratch / "dst");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().Message(), "symlink a " + (scratch / "dst/b") + ": file exists");
  EXPECT_THAT(names(scratch / "dst"), ElementsAre("a", "b"));

  EXPECT_EQ(outcome(CopyDirectory(scratch / "missing", scratch / "dst")),
            "open " + (scratch / "missing") + ": no such file or directory");
}

TEST(CopyTest, CopyTruncatesTheDestinationAndCreatesItFirst) {
  ScratchDir scratch;
  testing::WriteFile(scratch / "src", "new");
  // Longer than the new content on purpose: an overwrite without truncation would leave "newuch
  // longer old content".
  testing::WriteFile(scratch / "dst", "a much longer old content");
  EXPECT_EQ(outcome(Copy(scratch / "src", scratch / "dst")), "ok");
  EXPECT_EQ(testing::ReadFile(scratch / "dst"), "new");

  EXPECT_EQ(outcome(Copy(scratch / "missing", scratch / "created")),
            "open " + (scratch / "missing") + ": no such file or directory");
  EXPECT_TRUE(fs::exists(scratch / "created")) << "the destination is opened before the source";
  EXPECT_EQ(fs::file_size(scratch / "created"), 0u);
}

// The kernel copies regular files; a file whose size it reports as 0 (/proc) still yields its bytes.
TEST(CopyTest, CopyKeepsEveryByteOfLargeAndSizelessFiles) {
  ScratchDir scratch;
  // 3 * 1048576 + 123 = 3145851 bytes, so the size is not a whole number of MiB and a lost tail
  // would show.
  std::string large(3 * (std::size_t{1} << 20) + 123, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so a block of such a size
  // that was repeated or misplaced would not compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  testing::WriteFile(scratch / "large", large);
  EXPECT_EQ(outcome(Copy(scratch / "large", scratch / "large.copy")), "ok");
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
  EXPECT_TRUE(testing::ReadFile(scratch / "large.copy") == large);

  EXPECT_EQ(outcome(Copy("/proc/self/cmdline", scratch / "cmdline")), "ok");
  EXPECT_EQ(testing::ReadFile(scratch / "cmdline"), testing::ReadFile("/proc/self/cmdline"));
}

TEST(CopyTest, CopyOfANamedPipeDoesNotWait) {
  ScratchDir scratch;
  // Nothing opens the pipe for writing, so a plain blocking open for reading would hang the test
  // here. The copy is expected to succeed and be empty.
  ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(outcome(Copy(scratch / "pipe", scratch / "copy")), "ok");
  EXPECT_EQ(fs::file_size(scratch / "copy"), 0u);
}

TEST(DirectoryTest, CreateIfNotExists) {
  ScratchDir scratch;
  testing::WriteFile(scratch / "file", "x");
  fs::create_directories(scratch / "existing");
  ::chmod((scratch / "existing").c_str(), 0700);

  EXPECT_EQ(outcome(CreateIfNotExists(scratch / "a/b/c", 0750)), "ok");
  EXPECT_EQ(fs::status(scratch / "a").permissions(), fs::perms(0750)) << "parents get the same bits";
  EXPECT_EQ(fs::status(scratch / "a/b/c").permissions(), fs::perms(0750));
  EXPECT_EQ(outcome(CreateIfNotExists(scratch / "existing", 0755)), "ok");
  EXPECT_EQ(fs::status(scratch / "existing").permissions(), fs::perms(0700)) << "an existing directory is kept";

  const std::string file = scratch / "file";
  // The quoted part is the path asked for, while the mkdir part names the component that is in the
  // way, here the file itself.
  EXPECT_EQ(outcome(CreateIfNotExists(file + "/sub", 0755)),
            Sprintf("failed to create directory %q: mkdir %s: not a directory", file + "/sub", file));
  EXPECT_EQ(outcome(CreateIfNotExists(file, 0755)),
            Sprintf("failed to create directory %q: mkdir %s: not a directory", file, file))
      << "a file where the directory should be is a failure";
}

TEST(DirectoryTest, IsDirAndFirstExistedDir) {
  ScratchDir scratch;
  testing::WriteFile(scratch / "file", "x");
  fs::create_directories(scratch / "sub");
  fs::create_directory_symlink(scratch / "sub", scratch / "link");

  EXPECT_TRUE(IsDir(scratch / "sub"));
  EXPECT_TRUE(IsDir(scratch / "link"));
  EXPECT_FALSE(IsDir(scratch / "file"));
  EXPECT_FALSE(IsDir(scratch / "missing"));

  // Each pair is a path and its nearest existing directory. An existing path comes back unchanged,
  // slash included; missing levels and a plain file are skipped upwards; a link to a directory
  // counts and is not resolved.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {scratch / "sub/", scratch / "sub/"},
      {scratch / "new/dir", scratch.Path()},
      {scratch / "new/dir/", scratch.Path()},
      {scratch / "file/x", scratch.Path()},
      {scratch / "link/new", scratch / "link"},
      {"/", "/"},
      {"/nonexistent-top/x", "/"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(GetFirstExistedDir(path), want) << path;
}

}  // namespace
}  // namespace mivra::core
