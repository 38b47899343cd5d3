#include "core/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra::core {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(TextFileTest, EnsureStringInFile) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: the file does not exist
    std::string text;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"a line holds the text", "first\nx a b y\nlast\n", "a b\n", "first\nx a b y\nlast\n"},
      {"last line without a line feed holds it", "first\nx a b y", "a b\n", "first\nx a b y"},
      {"outer line feeds are ignored", "a b\n", "\n\na b\n\n", "a b\n"},
      {"absent", "first\nsecond\n", "a b\n", "first\nsecond\na b\n"},
      {"absent, last line unterminated", "first", "a b\n", "first\na b\n"},
      {"a text over two lines never matches", "a\nb\n", "a\nb\n", "a\nb\na\nb\n"},
      {"split over lines", "x a\nb y\n", "a b\n", "x a\nb y\na b\n"},
      {"empty file", "", "a b\n", "a b\n"},
      {"missing file", std::nullopt, "a b\n", "a b\n"},
  };
  ScratchDir scratch;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& test = cases[i];
    const std::string file = scratch / ("file-" + std::to_string(i));
    if (test.before) std::ofstream(file) << *test.before;
    const auto ensured = EnsureStringInFile(file, test.text);
    ASSERT_TRUE(ensured.has_value()) << test.name << ": " << ensured.error().Message();
    EXPECT_EQ(testing::ReadFile(file), test.after) << test.name;
  }
}

TEST(TextFileTest, IsStringInFileCreatesAMissingFile) {
  ScratchDir scratch;
  const std::string file = scratch / "created";
  const mode_t old_mask = ::umask(022);
  const auto found = IsStringInFile(file, "anything");
  ::umask(old_mask);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_FALSE(*found);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));

  std::ofstream(file) << "alpha\nbeta gamma";
  EXPECT_EQ(IsStringInFile(file, "a gam"), true) << "the last line counts without a line feed";
  EXPECT_EQ(IsStringInFile(file, "alpha\nbeta"), false);

  const auto failed = IsStringInFile(scratch / "missing/file", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "open " + (scratch / "missing/file") + ": no such file or directory");
}

}  // namespace
}  // namespace mivra::core
