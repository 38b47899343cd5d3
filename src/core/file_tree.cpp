#include "core/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/files.h"
#include "core/go_format.h"
#include "core/unique_fd.h"

namespace mivra::core {
namespace {

constexpr std::string_view kRootPathRefusal = "failed to remove path: path cannot be root folder '/'";
constexpr std::string_view kRootDirRefusal = "failed to remove directory: directory cannot be root folder '/'";

std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The shortest equivalent path by lexical processing alone: "//a/./b/../c/" gives "/a/c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string clean = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  return clean.empty() ? "." : clean;
}

// Everything but the last element of `path`, cleaned: "/srv/new" gives "/srv", "a" gives ".".
std::string parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

// `path` made absolute against the working directory and cleaned.
Result<std::string> absoluteClean(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::unexpected(SystemError("getwd", errno));
  std::string absolute = join(cwd, path);
  std::free(cwd);  // NOLINT(cppcoreguidelines-no-malloc): getcwd allocates with malloc
  return cleanPath(absolute);
}

// Identity of a file, for recognising the root folder under any name (a link, a bind mount).
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

Result<FileId> rootId() {
  struct stat info {};
  if (::stat("/", &info) != 0) return std::unexpected(SystemError("stat /", errno));
  return FileId{info.st_dev, info.st_ino};
}

bool isFile(int fd, const FileId& id) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && FileId{info.st_dev, info.st_ino} == id;
}

// The names in the open directory `dir_fd`, sorted; `path` names it in errors.
Result<std::vector<std::string>> readNames(int dir_fd, const std::string& path) {
  // fdopendir takes over the descriptor it is given, so it gets a copy.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(SystemError("readdirent " + path, errno));
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(SystemError("readdirent " + path, error));
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  if (error != 0) return std::unexpected(SystemError("readdirent " + path, error));
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` inside the directory `parent_fd` with everything under it, never following a
// link and never entering the root folder; goes on past failures and returns the first one.
Result<void> removeAt(int parent_fd, const std::string& name, const std::string& path, const FileId& root) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return std::unexpected(SystemError("unlinkat " + path, errno));
  const UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    if (errno == ENOENT) return {};
    return std::unexpected(SystemError("openat " + path, errno));
  }
  if (isFile(dir.Get(), root)) return std::unexpected(Error(std::string(kRootPathRefusal)));
  auto names = readNames(dir.Get(), path);
  if (!names) return std::unexpected(names.error());
  std::optional<Error> first;
  for (const std::string& entry : *names) {
    auto removed = removeAt(dir.Get(), entry, join(path, entry), root);
    if (!removed && !first) first = removed.error();
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (first) return std::unexpected(*first);
  return std::unexpected(SystemError("unlinkat " + path, errno));
}

// What the directory removals share: the absolute, clean path of `dir`, open, and never the root.
struct OpenedDir {
  std::string path;
  UniqueFd fd;
  FileId root;
};

// Opens `dir` for the directory removals; nothing when it cannot be examined.
Result<std::optional<OpenedDir>> openForRemoval(std::string_view dir) {
  struct stat info {};
  if (::stat(std::string(dir).c_str(), &info) != 0) return std::nullopt;
  auto path = absoluteClean(dir);
  if (!path) return std::unexpected(path.error());
  if (*path == "/") return std::unexpected(Error(std::string(kRootDirRefusal)));
  auto root = rootId();
  if (!root) return std::unexpected(root.error());
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(SystemError("open " + *path, errno));
  // A link to the root folder or a bind mount of it is refused like "/" itself.
  if (isFile(fd.Get(), *root)) return std::unexpected(Error(std::string(kRootDirRefusal)));
  return OpenedDir{std::move(*path), std::move(fd), *root};
}

// Creates `path` and its missing parents with `perm`; an existing directory is no error.
Result<void> makeDirectories(const std::string& path, mode_t perm) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(SystemError("mkdir " + path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto parent = makeDirectories(path.substr(0, start - 1), perm); !parent) return parent;
  }
  if (::mkdir(path.c_str(), perm) == 0) return {};
  const int error = errno;
  // Someone else may have created it meanwhile.
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return std::unexpected(SystemError("mkdir " + path, error));
}

// Copies from `in` to `out` inside the kernel (copy_file_range), without passing the bytes through
// user space, until the end of `in` or the first file or failure it cannot handle: pipes, files of other
// file systems, files whose size the kernel does not know (/proc). The read loop of Copy goes on from
// both offsets and reports a failure that is real.
void copyInKernel(int in, int out) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (;;) {
    const ssize_t count = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (count > 0 || (count < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace

Result<void> CopyContent(int in, int out, std::string_view from, std::string_view to) {
  copyInKernel(in, out);
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t count = ::read(in, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read " + std::string(from), errno));
    }
    if (count == 0) return {};
    auto written = WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    if (!written) {
      return std::unexpected(SystemError("write " + std::string(to), written.error().Errno().value_or(EIO)));
    }
  }
}

Result<void> Copy(std::string_view src, std::string_view dst) {
  const std::string from(src);
  const std::string to(dst);
  UniqueFd out(::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) return std::unexpected(SystemError("open " + to, errno));
  // Non-blocking, so that a named pipe in a copied tree cannot stall the copy; regular files ignore it.
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.Valid()) return std::unexpected(SystemError("open " + from, errno));
  if (auto copied = CopyContent(in.Get(), out.Get(), from, to); !copied) return copied;
  if (auto closed = out.Close(); !closed) {
    return std::unexpected(SystemError("close " + to, closed.error().Errno().value_or(EIO)));
  }
  return {};
}

Result<void> CopyDirectory(std::string_view src, std::string_view dst) {
  auto names = ReadDirNames(src);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string from = join(src, name);
    const std::string to = join(dst, name);
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return std::unexpected(SystemError("lstat " + from, errno));
    const bool link = S_ISLNK(info.st_mode);
    Result<void> copied;
    if (link) {
      copied = CopySymLink(from, to);
    } else if (S_ISDIR(info.st_mode)) {
      copied = CreateIfNotExists(to, 0755);
      if (copied) copied = CopyDirectory(from, to);
    } else {
      copied = Copy(from, to);
    }
    if (!copied) return copied;
    if (::lchown(to.c_str(), info.st_uid, info.st_gid) != 0) {
      return std::unexpected(SystemError("lchown " + to, errno));
    }
    if (!link && ::chmod(to.c_str(), info.st_mode & 07777) != 0) {
      return std::unexpected(SystemError("chmod " + to, errno));
    }
  }
  return {};
}

Result<void> CopySymLink(std::string_view src, std::string_view dst) {
  const std::string from(src);
  const std::string to(dst);
  std::vector<char> target(256);
  for (;;) {
    const ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(SystemError("readlink " + from, errno));
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  const std::string old_name(target.begin(), target.end());
  if (::symlink(old_name.c_str(), to.c_str()) != 0) {
    return std::unexpected(SystemError("symlink " + old_name + " " + to, errno));
  }
  return {};
}

Result<void> CreateIfNotExists(std::string_view dir, mode_t perm) {
  if (IsDir(dir)) return {};
  if (auto made = makeDirectories(std::string(dir), perm); !made) {
    return std::unexpected(Errorf("failed to create directory %q: %w", dir, made.error()));
  }
  return {};
}

bool IsDir(std::string_view path) {
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string GetFirstExistedDir(std::string_view path) {
  std::string dir(path);
  while (!IsDir(dir)) {
    std::string parent = parentPath(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return dir;
}

Result<std::vector<std::string>> ReadDirNames(std::string_view dir) {
  const std::string path(dir);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(SystemError("open " + path, errno));
  return readNames(fd.Get(), path);
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Result<void> Remove(std::string_view path) {
  struct stat info {};
  if (::lstat(std::string(path).c_str(), &info) != 0) return {};
  auto absolute = absoluteClean(path);
  if (!absolute) return std::unexpected(absolute.error());
  if (*absolute == "/") return std::unexpected(Error(std::string(kRootPathRefusal)));
  auto root = rootId();
  if (!root) return std::unexpected(root.error());
  return removeAt(AT_FDCWD, *absolute, *absolute, *root);
}

Result<void> RemoveDirContent(std::string_view dir) {
  auto opened = openForRemoval(dir);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  const OpenedDir& target = **opened;
  auto names = readNames(target.fd.Get(), target.path);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> failures;
  for (const std::string& name : *names) {
    auto removed = removeAt(target.fd.Get(), name, join(target.path, name), target.root);
    if (!removed) failures.push_back(removed.error().Message());
  }
  if (!failures.empty()) return std::unexpected(Errorf("failed to delete content in %q: %s", target.path, failures));
  return {};
}

Result<void> RemoveDirWithContents(std::string_view dir) {
  auto opened = openForRemoval(dir);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  const OpenedDir& target = **opened;
  auto names = readNames(target.fd.Get(), target.path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto removed = removeAt(target.fd.Get(), name, join(target.path, name), target.root); !removed) {
      return removed;
    }
  }
  // A link to the directory goes, not its now empty target.
  if (std::remove(target.path.c_str()) != 0) return std::unexpected(SystemError("remove " + target.path, errno));
  return {};
}

}  // namespace mivra::core
