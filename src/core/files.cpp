/*
 * Reads files up to a size limit and replaces files in one step. A replacement is written to a
 * temporary file beside the target, synced and closed, and only then renamed over it, so readers
 * see either the old or the new content. The staged file object owns the temporary file and
 * deletes it on destruction unless it was committed. Callers supply the content as a function that
 * writes to a descriptor.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "core/go_format.h"
#include "core/unique_fd.h"

namespace mivra::core {

// Follows links, so a dangling link counts as missing, as does a path that cannot be examined.
bool PathExists(std::string_view path) {
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0;
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return std::unexpected(SystemError("open " + path, errno));
  return ReadAll(file.Get(), path, limit);
}

Result<std::string> ReadAll(int fd, const std::string& path, std::size_t limit) {
  std::string contents;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(SystemError("read " + path, errno));
    if (count == 0) return contents;
    // The contents never exceed the limit, so the subtraction cannot wrap. With a limit of 10 and
    // 8 bytes held, 2 more are accepted and 3 are refused.
    if (static_cast<std::size_t>(count) > limit - contents.size()) {
      return std::unexpected(Errorf("read %s: more than %d bytes", path, limit));
    }
    contents.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("write", errno));
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

ContentWriter TextContent(const std::string& path, std::string_view content) {
  // The path is copied but the content is only viewed, so its bytes must stay alive until the
  // writer has run.
  return [path, content](int fd) -> Result<void> {
    auto written = WriteAll(fd, content);
    // Words the error anew to name the path, carrying the errno over.
    if (!written) return std::unexpected(SystemError("write " + path, written.error().Errno().value_or(EIO)));
    return {};
  };
}

namespace {

// The permission bits the replacement of `path` gets under `rule`.
Result<mode_t> replacementMode(const std::string& path, mode_t mode, ModeRule rule) {
  // Looks at the entry itself and not at a link's target, since the rename would replace the link.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0) {
    if (errno == ENOENT) return mode;
    return std::unexpected(SystemError("stat " + path, errno));
  }
  if (S_ISLNK(existing.st_mode)) {
    return std::unexpected(Error(Sprintf("refusing to replace %q: it is a symbolic link", path)).WithErrno(ELOOP));
  }
  if (S_ISDIR(existing.st_mode)) {
    return std::unexpected(Error(Sprintf("refusing to replace %q: it is a directory", path)).WithErrno(EISDIR));
  }
  // The mask drops the file type bits: 0100640 becomes 0640.
  return rule == ModeRule::KeepExisting ? existing.st_mode & 07777 : mode;
}

// The directory of `path`, "." for a bare name.
std::string directoryOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

}  // namespace

Result<StagedFile> StagedFile::Write(const std::string& target, mode_t mode, const ContentWriter& write,
                                     ModeRule rule) {
  auto final_mode = replacementMode(target, mode, rule);
  if (!final_mode) return std::unexpected(final_mode.error());
  // The same directory keeps both names on one file system, which rename needs. For
  // "/etc/app.conf" the template is "/etc/.app.conf.tmp-XXXXXX", and mkostemp fills in the X
  // characters in place.
  std::string temporary =
      directoryOf(target) + "/." + std::filesystem::path(target).filename().string() + ".tmp-XXXXXX";
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.Valid()) return std::unexpected(SystemError("open " + target, errno));
  // Takes ownership at once, so that each early return below deletes the temporary file.
  StagedFile staged(target, std::move(temporary));
  // mkostemp creates the file for its owner alone; fchmod sets the final mode regardless of the
  // umask.
  if (::fchmod(file.Get(), *final_mode) != 0) return std::unexpected(SystemError("chmod " + target, errno));
  if (auto written = write(file.Get()); !written) return std::unexpected(written.error());
  // Must come before the rename, or a crash could leave the target name on content that never
  // reached the disk.
  if (::fsync(file.Get()) != 0) return std::unexpected(SystemError("sync " + target, errno));
  if (auto closed = file.Close(); !closed)
    return std::unexpected(SystemError("close " + target, closed.error().Errno().value_or(EIO)));
  return staged;
}

StagedFile::StagedFile(std::string target, std::string temporary)
    : target_(std::move(target)), temporary_(std::move(temporary)) {}

// Empties the source's temporary name explicitly, so that its destructor does not delete the file
// now owned here.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<void> StagedFile::Commit() {
  // On failure the name is kept and the destructor still removes the temporary file.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    return std::unexpected(SystemError("rename " + target_, errno));
  temporary_.clear();
  return {};
}

// Makes the rename itself durable. This is best effort: failures are dropped, as the new content
// is already in place.
void SyncDirectoryOf(const std::string& path) {
  if (const UniqueFd directory(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      directory.Valid()) {
    ::fsync(directory.Get());
  }
}

Result<void> WriteFileAtomic(const std::string& path, mode_t mode, const ContentWriter& write, ModeRule rule) {
  auto staged = StagedFile::Write(path, mode, write, rule);
  if (!staged) return std::unexpected(staged.error());
  if (auto placed = staged->Commit(); !placed) return placed;
  SyncDirectoryOf(path);
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, mode_t mode, std::string_view content, ModeRule rule) {
  return WriteFileAtomic(path, mode, TextContent(path, content), rule);
}

}  // namespace mivra::core
