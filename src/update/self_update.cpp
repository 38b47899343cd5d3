#include "update/self_update.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "core/build_info.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/unique_fd.h"
#include "net/http_client.h"
#include "update/channel.h"
#include "update/decompress.h"

namespace mivra::update {
namespace {

// Piece size of the copy into the new file.
constexpr std::size_t kCopyChunk = 64 * 1024;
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

// The decoded content at `url`, streamed from an HTTPS server the system roots verify.
core::Result<std::unique_ptr<ByteSource>> openDownload(const core::Context& context, const std::string& url) {
  const net::HttpClient client(net::ClientOptions{.follow_redirects = true, .https_only = true});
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
  return Bzip2IfMarked(std::move(content));
}

// Writes `content` to `path` with mode 0755 and flushes it to disk.
core::Result<void> writeExecutable(const std::string& path, ByteSource& content) {
  core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!file.Valid()) return std::unexpected(core::SystemError("open " + path, errno));
  // A file left by an earlier attempt keeps its mode through O_TRUNC, and the umask narrows a new one.
  if (::fchmod(file.Get(), 0755) != 0) return std::unexpected(core::SystemError("chmod " + path, errno));
  std::string chunk(kCopyChunk, '\0');
  while (true) {
    auto received = content.Read(chunk);
    if (!received) return std::unexpected(received.error());
    if (*received == 0) break;
    if (auto written = core::WriteAll(file.Get(), std::string_view(chunk.data(), *received)); !written)
      return std::unexpected(core::SystemError("write " + path, written.error().Errno().value_or(EIO)));
  }
  if (::fsync(file.Get()) != 0) return std::unexpected(core::SystemError("sync " + path, errno));
  if (auto closed = file.Close(); !closed)
    return std::unexpected(core::SystemError("close " + path, closed.error().Errno().value_or(EIO)));
  return {};
}

// Downloads `url` beside `executable` (empty: the running program's) and puts it in its place.
core::Result<void> replaceExecutable(const core::Context& context, const std::string& url, std::string executable) {
  if (executable.empty()) {
    auto running = ExecutablePath();
    if (!running) return std::unexpected(running.error());
    executable = std::move(*running);
  }
  auto content = openDownload(context, url);
  if (!content) return std::unexpected(content.error());
  if (auto written = writeExecutable(sibling(executable, ".new"), **content); !written) return written;
  content->reset();
  return SwapExecutable(executable);
}

}  // namespace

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

core::Result<void> SwapExecutable(const std::string& executable, const RenameFunction& rename) {
  const std::string new_path = sibling(executable, ".new");
  const std::string old_path = sibling(executable, ".old");
  ::unlink(old_path.c_str());  // left by an earlier update, if at all
  if (auto moved = rename(executable, old_path); !moved) return moved;
  if (auto placed = rename(new_path, executable); !placed) {
    if (auto restored = rename(old_path, executable); !restored) {
      return std::unexpected(
          core::Errorf("%s; restoring the previous executable failed too: %s", placed.error(), restored.error()));
    }
    return placed;
  }
  ::unlink(old_path.c_str());
  // The renames reach the disk with the directory.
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
  if (auto replaced = replaceExecutable(context, url, executable); !replaced) {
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
