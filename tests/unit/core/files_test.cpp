/*
 * Checks writing a file by atomic replacement and reading one under a size limit, both against
 * real files. The write cases cover which mode the result gets and that a refused write names the
 * target, changes nothing and leaves no extra file behind. The read cases sit on both sides of the
 * limit and include a source that never ends.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra::core {
namespace {

using testing::ScratchDir;

// Uses lstat, so a link would show its own mode. The zeroed struct makes a path that cannot be
// examined report 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(WriteFileAtomicTest, ModeOfTheReplacedFile) {
  struct Case {
    std::string name;
    std::optional<mode_t> existing;  // mode of a file already there
    ModeRule rule;
    mode_t expected;
  };
  // The stated mode is 0640 in every row. Only the second row, an existing file under
  // KeepExisting, ends with something else.
  const Case cases[] = {
      {"new file gets the stated mode", std::nullopt, ModeRule::KeepExisting, 0640},
      {"existing file keeps its mode", 0604, ModeRule::KeepExisting, 0604},
      {"private file ends with the stated mode", 0644, ModeRule::Always, 0640},
  };
  ScratchDir scratch;
  // This mask would cut a file created with 0640 down to 0600, so seeing 0640 proves that the mode
  // is set regardless of the mask.
  const mode_t old_mask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch / "file";
    // All rows use the same path, so the file of the previous row must go first.
    std::filesystem::remove(path);
    if (c.existing) {
      // The temporary stream is closed at the end of this statement, so the content is on disk
      // before the write under test.
      std::ofstream(path) << "old content that is longer than the new one\n";
      ::chmod(path.c_str(), *c.existing);
    }
    const auto written = WriteFileAtomic(path, 0640, "new\n", c.rule);
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    EXPECT_EQ(testing::ReadFile(path), "new\n");
    EXPECT_EQ(modeOf(path), c.expected);
  }
  ::umask(old_mask);
}

TEST(WriteFileAtomicTest, FailuresNameTheTargetAndLeaveNoTemporaryFile) {
  ScratchDir scratch;
  const std::string in_missing_dir = scratch / "missing/file";
  const std::string directory = scratch / "directory";
  std::filesystem::create_directories(directory + "/inside");
  const std::string link = scratch / "link";
  const std::string linked = scratch / "linked";
  std::ofstream(linked) << "kept\n";
  std::filesystem::create_symlink(linked, link);

  // The messages must name the path the caller gave, even when a different file was the one being
  // opened.
  const std::pair<std::string, std::string> cases[] = {
      {in_missing_dir, "open " + in_missing_dir + ": no such file or directory"},
      {directory, "refusing to replace \"" + directory + "\": it is a directory"},
      {link, "refusing to replace \"" + link + "\": it is a symbolic link"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const auto written = WriteFileAtomic(path, 0600, "new\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().Message(), message);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::ReadFile(linked), "kept\n");
  // Counts only the top level, where a temporary file beside the directory or the link would
  // appear.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch.Path())) ++entries;
  EXPECT_EQ(entries, 3u) << "directory, link and linked: no temporary file is left";
}

TEST(ReadFileTest, ALimitEndsTheReadOfAnythingLonger) {
  ScratchDir scratch;
  const std::string file = scratch / "file";
  std::ofstream(file) << std::string(100, 'x');
  struct Case {
    std::string path;
    std::size_t limit;
    std::string message;  // empty: the read succeeds
  };
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99. The directory
  // fails under "read" and not "open".
  const Case cases[] = {
      {file, 100, ""},
      {file, 99, "read " + file + ": more than 99 bytes"},
      {"/dev/zero", 1 << 20, "read /dev/zero: more than 1048576 bytes"},  // endless without the limit
      {scratch.Path(), 100, "read " + scratch.Path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = ReadFile(c.path, c.limit);
    if (c.message.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().Message();
      EXPECT_EQ(read->size(), 100u);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace mivra::core
