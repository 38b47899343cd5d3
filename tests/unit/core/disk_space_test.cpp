#include "core/disk_space.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/go_format.h"
#include "support/missing_peer.h"
#include "support/mount_namespace.h"
#include "support/scratch_dir.h"

namespace mivra::core {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTmpfs;
using testing::ScratchDir;

constexpr std::uint64_t kMiB = 1 << 20;

// Sets LANG for the length of a test.
class ScopedLang {
 public:
  explicit ScopedLang(const char* value) {
    if (const char* old = std::getenv("LANG"); old != nullptr) previous_ = old;
    ::setenv("LANG", value, 1);
  }
  ~ScopedLang() {
    if (previous_) {
      ::setenv("LANG", previous_->c_str(), 1);
    } else {
      ::unsetenv("LANG");
    }
  }
  ScopedLang(const ScopedLang&) = delete;
  ScopedLang& operator=(const ScopedLang&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST(DiskSpaceTest, CheckMeasuresTheNearestExistingDirectory) {
  ScratchDir scratch;
  const std::string mount = scratch / "small";
  fs::create_directories(mount);
  // A 1 MiB file system under the scratch directory: only its own free space can explain the numbers.
  const ScopedTmpfs small(mount, kMiB);
  MIVRA_REQUIRE_PEER(std::string(!small.Mounted() ? "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)" : ""));
  const std::string wanted = mount + "/new/dir";

  EXPECT_EQ(GetAvailableDiskSpaceAt(wanted), kMiB);
  EXPECT_TRUE(CheckFreeDiskSpace({{wanted, kMiB}, {scratch.Path(), 1}}).has_value());

  const ScopedLang english("en_US.UTF-8");
  const Result<void> short_of = CheckFreeDiskSpace({{scratch.Path(), 1}, {wanted, 2 * kMiB}});
  ASSERT_FALSE(short_of.has_value());
  EXPECT_EQ(
      short_of.error().Message(),
      Sprintf("the required disk space for %q: short of 2097152 bytes, only 1048576 bytes are available", wanted));

  const ScopedLang russian("ru_RU.UTF-8");
  const Result<void> russian_short = CheckFreeDiskSpace({{wanted, 2 * kMiB}});
  ASSERT_FALSE(russian_short.has_value());
  EXPECT_EQ(
      russian_short.error().Message(),
      Sprintf("недостаточно места на диске для %q: не хватает 2097152 байт, доступно только 1048576 байт", wanted));
}

TEST(DiskSpaceTest, DirSizeCountsFilesAndSkipsMissingPaths) {
  ScratchDir scratch;
  fs::create_directories(scratch / "tree/sub");
  std::ofstream(scratch / "tree/a") << std::string(100, 'a');
  std::ofstream(scratch / "tree/sub/b") << std::string(50, 'b');
  std::ofstream(scratch / "big") << std::string(100000, 'c');
  std::ofstream(scratch / "single") << std::string(30, 'd');
  const std::string link_target = scratch / "big";
  // A link counts as itself (the length of its target's name), not as the file it leads to.
  fs::create_symlink(link_target, scratch / "tree/sub/link");

  const std::vector<std::string> paths = {scratch / "tree", scratch / "missing", scratch / "single",
                                          scratch / "missing/deeper"};
  EXPECT_EQ(GetDirSize(paths), 100 + 50 + link_target.size() + 30);
  EXPECT_EQ(GetDirSize({}), 0u);

  const std::vector<std::string> through_file = {scratch / "single/x"};
  const auto failed = GetDirSize(through_file);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            Sprintf("failed to get dir %q size: lstat %s: not a directory", through_file[0], through_file[0]));
}

TEST(DiskSpaceTest, AvailableSpaceOfAMissingPathIsAnError) {
  const auto available = GetAvailableDiskSpace("/nonexistent/path");
  ASSERT_FALSE(available.has_value());
  EXPECT_EQ(available.error().Message(), "statfs /nonexistent/path: no such file or directory");
}

}  // namespace
}  // namespace mivra::core
