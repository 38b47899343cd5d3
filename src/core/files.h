// Small file and descriptor helpers shared by the whole program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::core {

// Whether `path` can be examined (it exists, following symbolic links).
bool PathExists(std::string_view path);

// No limit on what ReadFile and ReadAll read.
inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();
// The most an operator's YAML file (configuration, provisioning) may hold: such files are a few kilobytes,
// and the YAML reader takes several times a document's size in memory and time.
inline constexpr std::size_t kMaxYamlFileSize = 4 * 1024 * 1024;

// The whole content of the file at `path`; errors read "open <path>: <reason>" or "read <path>: <reason>",
// and "read <path>: more than <limit> bytes" for a longer file.
Result<std::string> ReadFile(const std::string& path, std::size_t limit = kNoReadLimit);

// Everything left to read from `fd`, at most `limit` bytes; errors read "read <path>: <reason>", `path`
// naming the file.
Result<std::string> ReadAll(int fd, const std::string& path, std::size_t limit = kNoReadLimit);

// Writes all of `data` to `fd`, retrying short writes and interruptions.
Result<void> WriteAll(int fd, std::string_view data);

// Writes the content into an open descriptor.
using ContentWriter = std::function<Result<void>(int fd)>;

// A ContentWriter of `content`, which must outlive it; its failures name `path`, the file being written.
ContentWriter TextContent(const std::string& path, std::string_view content);

// How a replaced file's permission bits are chosen.
enum class ModeRule {
  KeepExisting,  // an existing file keeps its bits; a new one gets the given mode
  Always,        // the file ends with the given mode whatever it had (private keys)
};

// The replacement of a file, written beside it and flushed to disk but not yet in its place, so that
// several files can be made ready before any of them takes its name. Dropped uncommitted, it is removed.
class StagedFile {
 public:
  // Writes the replacement of `target` with `write`, its mode chosen by `rule`; a symbolic link or a
  // directory at `target` is refused. Errors name `target`; those of `write` are returned as they are.
  static Result<StagedFile> Write(const std::string& target, mode_t mode, const ContentWriter& write, ModeRule rule);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Renames the replacement over its target.
  Result<void> Commit();

 private:
  StagedFile(std::string target, std::string temporary);

  std::string target_;
  std::string temporary_;  // empty once committed
};

// Flushes the directory that holds `path`, so that a rename in it reaches the disk.
void SyncDirectoryOf(const std::string& path);

// Replaces `path` whole or not at all: `write` fills a temporary file in the same directory,
// which is flushed to disk, given its mode (see ModeRule) and renamed over `path`. A crash or a
// full disk leaves the old file as it was; a symbolic link or a directory at `path` is refused, never replaced.
// Errors name `path`; those of `write` are returned as they are.
Result<void> WriteFileAtomic(const std::string& path, mode_t mode, const ContentWriter& write,
                             ModeRule rule = ModeRule::KeepExisting);
// WriteFileAtomic of a text.
Result<void> WriteFileAtomic(const std::string& path, mode_t mode, std::string_view content,
                             ModeRule rule = ModeRule::KeepExisting);

}  // namespace mivra::core
