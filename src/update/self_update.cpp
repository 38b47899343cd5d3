#include "update/self_update.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/build_info.h"
#include "core/exec.h"
#include "core/file_tree.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/unique_fd.h"
#include "net/http_client.h"
#include "update/channel.h"
#include "update/decompress.h"
#include "update/update_client.h"

namespace mivra::update {
namespace {

using namespace std::chrono_literals;

// Piece size of the copy into the new file.
constexpr std::size_t kCopyChunk = 64 * 1024;
// Largest executable accepted, after decompression.
constexpr std::size_t kMaxExecutableBytes = 512 * 1024 * 1024;
// How long the new executable may take to print its version.
constexpr auto kVersionCheckLimit = 10s;
// How often a self-update waiting for another one looks at its context.
constexpr auto kLockPollInterval = 100ms;
// What the kernel appends to the link of an executable that was replaced while running.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// A streamed response body.
class BodySource final : public ByteSource {
 public:
  explicit BodySource(std::unique_ptr<net::BodyReader> body) : body_(std::move(body)) {}
  core::Result<std::size_t> Read(std::span<char> buffer) override { return body_->Read(buffer); }

 private:
  std::unique_ptr<net::BodyReader> body_;
};

// `.<name><suffix>` in the directory of `executable`.
std::string sibling(const std::string& executable, std::string_view suffix) {
  const std::filesystem::path path(executable);
  return (path.parent_path() / ("." + path.filename().string() + std::string(suffix))).string();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Holds the process's one self-update; waits for another to end unless the context ends first.
core::Result<std::unique_lock<std::timed_mutex>> lockSelfUpdate(const core::Context& context) {
  static std::timed_mutex running;
  std::unique_lock lock(running, std::defer_lock);
  while (!lock.try_lock_for(kLockPollInterval)) {
    if (auto ended = context.Err()) return std::unexpected(*ended);
  }
  return lock;
}

// The decoded content at `url`, streamed from an HTTPS server the system roots verify.
core::Result<std::unique_ptr<ByteSource>> openDownload(const core::Context& context, const std::string& url) {
  const net::HttpClient client(UpdateClientOptions());
  auto response =
      client.Do(context, net::Request{"GET", url, {{"Accept-Encoding", "gzip"}}, ""}, net::BodyMode::Streamed);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200 && response->status != 206) {
    return std::unexpected(core::Errorf("Non 2XX response when downloading update: %s", response->Status())
                               .WithHttpStatus(response->status));
  }
  std::unique_ptr<ByteSource> content = std::make_unique<BodySource>(std::move(response->stream));
  if (equalsIgnoringCase(response->headers.Get("Content-Encoding").value_or(""), "gzip"))
    content = GzipSource(std::move(content));
  auto decoded = Bzip2IfMarked(std::move(content));
  if (!decoded) return std::unexpected(decoded.error());
  return SizeLimitedSource(std::move(*decoded), kMaxExecutableBytes);
}

// Removes the new files `.<name>.new.*` beside `executable` that no process holds locked any more: those
// of replacements that were killed, each as large as the executable.
void removeAbandonedNewFiles(const std::string& executable) {
  const std::filesystem::path path(executable);
  const std::string directory = path.parent_path().empty() ? "." : path.parent_path().string();
  const std::string prefix = "." + path.filename().string() + ".new.";
  auto names = core::ReadDirNames(directory);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string abandoned = directory + "/" + name;
    const core::UniqueFd file(::open(abandoned.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Valid() && ::flock(file.Get(), LOCK_EX | LOCK_NB) == 0) ::unlink(abandoned.c_str());
  }
}

// A new file of a unique name `.<name>.new.XXXXXX` beside `executable`, removed again unless kept. It is
// locked as long as it lives, so that removeAbandonedNewFiles leaves it alone.
class NewExecutableFile {
 public:
  static core::Result<NewExecutableFile> Create(const std::string& executable) {
    removeAbandonedNewFiles(executable);
    for (;;) {
      std::string path = sibling(executable, ".new.XXXXXX");
      core::UniqueFd file(::mkostemp(path.data(), O_CLOEXEC));
      if (!file.Valid()) return std::unexpected(core::SystemError("create " + path, errno));
      // The lock is held through a read-only descriptor of its own, which outlives the one Fill closes and,
      // unlike a writable one, lets the file run for its version check.
      core::UniqueFd lock(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!lock.Valid() && errno == ENOENT) continue;  // another process took it for abandoned meanwhile
      struct stat created {};
      struct stat locked {};
      if (!lock.Valid() || ::flock(lock.Get(), LOCK_EX) != 0 || ::fstat(file.Get(), &created) != 0 ||
          ::fstat(lock.Get(), &locked) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return std::unexpected(core::SystemError("lock " + path, error));
      }
      // Another process may have taken it for abandoned between its creation and the lock.
      if (created.st_nlink == 0 || created.st_ino != locked.st_ino) continue;
      if (::fchmod(file.Get(), 0755) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return std::unexpected(core::SystemError("chmod " + path, error));
      }
      return NewExecutableFile(std::move(path), std::move(file), std::move(lock));
    }
  }
  NewExecutableFile(NewExecutableFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)), lock_(std::move(other.lock_)) {}
  NewExecutableFile& operator=(NewExecutableFile&&) = delete;
  ~NewExecutableFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  [[nodiscard]] const std::string& Path() const { return path_; }

  // Writes all of `content` and flushes it to disk; returns the size written.
  core::Result<std::size_t> Fill(ByteSource& content) {
    std::string chunk(kCopyChunk, '\0');
    std::size_t size = 0;
    while (true) {
      auto received = content.Read(chunk);
      if (!received) return std::unexpected(received.error());
      if (*received == 0) break;
      if (auto written = core::WriteAll(file_.Get(), std::string_view(chunk.data(), *received)); !written)
        return std::unexpected(core::SystemError("write " + path_, written.error().Errno().value_or(EIO)));
      size += *received;
    }
    if (::fsync(file_.Get()) != 0) return std::unexpected(core::SystemError("sync " + path_, errno));
    if (auto closed = file_.Close(); !closed)
      return std::unexpected(core::SystemError("close " + path_, closed.error().Errno().value_or(EIO)));
    return size;
  }

  // Leaves the file in place: it has taken the executable's name.
  void Keep() { path_.clear(); }

 private:
  NewExecutableFile(std::string path, core::UniqueFd file, core::UniqueFd lock)
      : path_(std::move(path)), file_(std::move(file)), lock_(std::move(lock)) {}

  std::string path_;
  core::UniqueFd file_;
  core::UniqueFd lock_;  // holds the file's lock until it is removed or has taken the executable's name
};

// Whether the file at `path` begins with the header of an x86-64 Linux executable.
core::Result<void> checkElfHeader(const std::string& path) {
  const core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return std::unexpected(core::SystemError("open " + path, errno));
  Elf64_Ehdr header{};
  const ssize_t read = ::pread(file.Get(), &header, sizeof header, 0);
  if (read < 0) return std::unexpected(core::SystemError("read " + path, errno));
  const bool executable = static_cast<std::size_t>(read) == sizeof header &&
                          std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) == ELFMAG &&
                          header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
                          (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_machine == EM_X86_64;
  if (!executable) return std::unexpected(core::Error("downloaded file is not an x86-64 ELF executable"));
  return {};
}

// Runs the file at `path` with -version and requires the JSON line that names its version.
core::Result<void> checkVersionLine(const core::Context& context, const std::string& path) {
  const core::CapturedRun ran =
      core::Local().Capture(context.WithTimeout(kVersionCheckLimit), core::Command{path, {"-version"}});
  if (ran.error) return std::unexpected(ran.error->Wrap("downloaded file failed to print its version"));
  const std::string line = ran.std_out.substr(0, ran.std_out.find('\n'));
  const nlohmann::json version = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  const auto field = version.is_object() ? version.find("Version") : version.end();
  if (!version.is_object() || field == version.end() || !field->is_string() || field->get<std::string>().empty()) {
    return std::unexpected(core::Errorf("downloaded file printed no version line for -version: %q", line));
  }
  logger::Get().Infof("downloaded file reports version %s", field->get<std::string>());
  return {};
}

}  // namespace

core::Result<void> ReplaceExecutable(const core::Context& context, const std::string& url, std::string executable) {
  if (executable.empty()) {
    auto running = ExecutablePath();
    if (!running) return std::unexpected(running.error());
    executable = std::move(*running);
  }
  auto lock = lockSelfUpdate(context);
  if (!lock) return std::unexpected(lock.error());
  auto content = openDownload(context, url);
  if (!content) return std::unexpected(content.error());
  return InstallExecutable(context, std::move(*content), executable);
}

core::Result<void> InstallExecutable(const core::Context& context, std::unique_ptr<ByteSource> content,
                                     const std::string& executable) {
  auto file = NewExecutableFile::Create(executable);
  if (!file) return std::unexpected(file.error());
  auto size = file->Fill(*content);
  if (!size) return std::unexpected(size.error());
  content.reset();
  if (*size == 0) return std::unexpected(core::Error("downloaded file is empty"));
  if (auto elf = checkElfHeader(file->Path()); !elf) return elf;
  if (auto version = checkVersionLine(context, file->Path()); !version) return version;
  if (auto swapped = SwapExecutable(executable, file->Path()); !swapped) return swapped;
  file->Keep();
  return {};
}

core::Result<void> RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(core::SystemError("rename " + from + " " + to, errno));
  return {};
}

core::Result<std::string> ExecutablePath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) return std::unexpected(core::SystemError("readlink /proc/self/exe", errno));
  path.resize(static_cast<std::size_t>(length));
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

core::Result<void> SwapExecutable(const std::string& executable, const std::string& replacement,
                                  const RenameFunction& rename) {
  const std::string old_path = sibling(executable, ".old");
  ::unlink(old_path.c_str());  // left by an earlier update, if at all
  if (::link(executable.c_str(), old_path.c_str()) != 0)
    return std::unexpected(core::SystemError("link " + executable + " " + old_path, errno));
  auto placed = rename(replacement, executable);
  ::unlink(old_path.c_str());
  if (!placed) return placed;
  // The rename reaches the disk with the directory.
  const std::string directory = std::filesystem::path(executable).parent_path().string();
  if (const int dir_fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

core::Result<void> SelfUpdate(const core::Context& context, const std::string& new_version, const std::string& url,
                              const std::string& executable) {
  logger::Get().Infof("update current %q to new version %q from url: %q", build::Version(), new_version, url);
  if (auto replaced = ReplaceExecutable(context, url, executable); !replaced) {
    logger::Get().Infof("failed to self-update from %q: %s", url, replaced.error());
    return replaced;
  }
  logger::Get().Infof("update to new version done: %s", new_version);
  return {};
}

core::Result<bool> SelfUpdateIfRequired(const core::Context& context, const std::string& index_url,
                                        const std::string& channel_name, const std::string& executable) {
  auto check = CheckUpdate(context, index_url, channel_name);
  if (!check) return std::unexpected(check.error());
  if (!check->update_available) return false;
  const Channel& channel = check->channel;
  if (auto updated = SelfUpdate(context, channel.Version, channel.InstallerUrl, executable); !updated)
    return std::unexpected(updated.error());
  return true;
}

}  // namespace mivra::update
