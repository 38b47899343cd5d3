#include "support/fuzz_support.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/logger.h"

namespace mivra::fuzz {
namespace {

// Removes the scratch directory when the process exits normally.
void removeScratch();

// A temporary directory of this process; never destroyed, so that it outlives the handlers run at exit.
const std::string& scratchDirectory() {
  static const std::string* const directory = [] {
    auto* pattern = new std::string((std::filesystem::temp_directory_path() / "mivra-fuzz-XXXXXX").string());
    if (::mkdtemp(pattern->data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  static const bool cleaned_at_exit = std::atexit(removeScratch) == 0;
  (void)cleaned_at_exit;
  return *directory;
}

void removeScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchDirectory(), ignored);
}

std::string logFile() { return scratchDirectory() + "/log/" + std::string(logger::kLogFileName); }

}  // namespace

void QuietLogger() {
  static const bool installed = [] {
    auto opened = logger::Logger::Open(scratchDirectory() + "/log", ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().Message().c_str());
      std::abort();
    }
    return logger::Install(std::move(*opened));
  }();
  (void)installed;
}

void DiscardLog() { (void)::truncate(logFile().c_str(), 0); }

const std::string& WriteInputFile(std::string_view data) {
  static const std::string path = scratchDirectory() + "/input";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

void IsolateNetwork() {
  // Root may take a namespace at once; anyone else needs a user namespace first.
  if (::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) return;
  std::fprintf(stderr, "cannot move into a network namespace of its own: %s\n", std::strerror(errno));
  std::abort();
}

}  // namespace mivra::fuzz
