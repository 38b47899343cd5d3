#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/go_format.h"
#include "core/unique_fd.h"

namespace mivra::core {

bool PathExists(std::string_view path) {
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return std::unexpected(SystemError("open " + path, errno));
  std::string contents;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const ssize_t count = ::read(file.Get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(SystemError("read " + path, errno));
    if (count == 0) return contents;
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
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

namespace {

// The permission bits the replacement of `path` gets under `rule`.
Result<mode_t> replacementMode(const std::string& path, mode_t mode, ModeRule rule) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0) {
    if (errno == ENOENT) return mode;
    return std::unexpected(SystemError("stat " + path, errno));
  }
  if (S_ISLNK(existing.st_mode)) {
    return std::unexpected(Error(Sprintf("refusing to replace %q: it is a symbolic link", path)).WithErrno(ELOOP));
  }
  return rule == ModeRule::KeepExisting ? existing.st_mode & 07777 : mode;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, mode_t mode, const ContentWriter& write, ModeRule rule) {
  auto final_mode = replacementMode(path, mode, rule);
  if (!final_mode) return std::unexpected(final_mode.error());
  const std::filesystem::path target(path);
  const std::string directory = target.parent_path().empty() ? "." : target.parent_path().string();
  std::string temporary = directory + "/." + target.filename().string() + ".tmp-XXXXXX";
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.Valid()) return std::unexpected(SystemError("open " + path, errno));
  const auto fail = [&](Error error) -> Result<void> {
    (void)file.Close();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(file.Get(), *final_mode) != 0) return fail(SystemError("chmod " + path, errno));
  if (auto written = write(file.Get()); !written) return fail(written.error());
  if (::fsync(file.Get()) != 0) return fail(SystemError("sync " + path, errno));
  if (auto closed = file.Close(); !closed)
    return fail(SystemError("close " + path, closed.error().Errno().value_or(EIO)));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(SystemError("rename " + path, errno));
  // The rename itself reaches the disk with the directory.
  if (const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.Valid()) {
    ::fsync(dir.Get());
  }
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, mode_t mode, std::string_view content, ModeRule rule) {
  return WriteFileAtomic(
      path, mode,
      [&](int fd) -> Result<void> {
        auto written = WriteAll(fd, content);
        if (!written) return std::unexpected(SystemError("write " + path, written.error().Errno().value_or(EIO)));
        return {};
      },
      rule);
}

}  // namespace mivra::core
