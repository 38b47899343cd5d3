/*
 * Gives the test binary a log of its own in a fresh temporary directory. A global test environment
 * installs the process logger there before the first test starts. Reading and clearing go through
 * that installed logger's path, so both are for use only after its SetUp.
 */
#include "support/test_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logger.h"

namespace mivra::testing {
namespace {

std::string makeDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mivra-test-log-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern + "/log";
}

// Installs the process logger before any test runs; its terminal output is discarded.
class TestLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto opened = logger::Logger::Open(TestLogDirectory(), ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    logger::Install(std::move(*opened));
  }
};

// Registration happens during static initialisation, ahead of the run; GoogleTest then owns the
// environment and deletes it.
const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new TestLogEnvironment);

}  // namespace

const std::string& TestLogDirectory() {
  // Created on the first call; later calls return the same path.
  static const std::string directory = makeDirectory();
  return directory;
}

std::string TestLogContents() {
  std::ifstream file(logger::Get().LogFilePath);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

void ClearTestLog() { std::filesystem::resize_file(logger::Get().LogFilePath, 0); }

}  // namespace mivra::testing
