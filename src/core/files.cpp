#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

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

Result<void> WriteFileAtomic(const std::string& path, mode_t mode, const ContentWriter& write) {
  const std::filesystem::path target(path);
  const std::string directory = target.parent_path().empty() ? "." : target.parent_path().string();
  std::string temporary = directory + "/." + target.filename().string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open " + temporary, errno));
  const auto fail = [&](Error error) -> Result<void> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(fd, mode) != 0) return fail(SystemError("chmod " + temporary, errno));
  if (auto written = write(fd); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(SystemError("sync " + temporary, errno));
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(SystemError("close " + temporary, errno));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int number = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(SystemError("rename " + temporary + " " + path, number));
  }
  // The rename itself reaches the disk with the directory.
  if (const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, mode_t mode, std::string_view content) {
  return WriteFileAtomic(path, mode, [content](int fd) { return WriteAll(fd, content); });
}

}  // namespace mivra::core
