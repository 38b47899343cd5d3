/*
 * Puts a downloaded program in the place of an executable in steps: link, download, ask for the
 * version, swap. InstallVersion drives them in that order and returns at the first failure. The
 * second file name belongs to a StagedExecutable, whose destructor unlinks it, so an early return
 * needs no clean-up of its own. ReportedVersion runs the downloaded file and reads its answer,
 * which must equal the requested version before the swap.
 */
#include "queue/version_install.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/exec.h"
#include "core/go_format.h"
#include "update/self_update.h"

namespace mivra::queue {
namespace {

// How long the downloaded program may take to print its version.
constexpr std::chrono::seconds kVersionLimit{10};

// A hard link to the executable under `.<name>.staged`, which the download replaces; removed unless placed.
class StagedExecutable {
 public:
  static core::Result<StagedExecutable> Link(const std::string& executable) {
    const std::filesystem::path path(executable);
    // For /usr/bin/tool this gives /usr/bin/.tool.staged. Staying in the same directory keeps both
    // names on one file system, which a hard link requires.
    std::string staged = (path.parent_path() / ("." + path.filename().string() + ".staged")).string();
    ::unlink(staged.c_str());  // left by an interrupted update, if at all
    if (::link(executable.c_str(), staged.c_str()) != 0) {
      return std::unexpected(core::SystemError("link " + executable + " " + staged, errno));
    }
    return StagedExecutable(std::move(staged));
  }
  // The source is left with an empty path, so its destructor unlinks nothing and the file has one
  // owner.
  StagedExecutable(StagedExecutable&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagedExecutable& operator=(StagedExecutable&&) = delete;
  ~StagedExecutable() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  [[nodiscard]] const std::string& Path() const { return path_; }
  // Forgets the file: it has taken the executable's name.
  void Placed() { path_.clear(); }

 private:
  explicit StagedExecutable(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

core::Result<std::string> ReportedVersion(const core::Context& context, const std::string& path) {
  const core::CapturedRun ran = core::Local().Capture(context.WithTimeout(kVersionLimit), {path, {"-version"}});
  if (ran.error) return std::unexpected(ran.error->Wrap("downloaded installer failed to print its version"));
  // Only the first line counts. Without a newline, find gives npos and substr keeps the whole
  // output.
  const std::string line = ran.std_out.substr(0, ran.std_out.find('\n'));
  // With exceptions off, unreadable text gives a discarded value, which is not an object and so
  // ends in the error below.
  const auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  const auto field = json.is_object() ? json.find("Version") : json.end();
  if (field == json.end() || !field->is_string()) {
    return std::unexpected(core::Errorf("downloaded installer printed no version for -version: %q", line));
  }
  return field->get<std::string>();
}

core::Result<void> InstallVersion(const core::Context& context, const std::string& version, const std::string& url,
                                  std::string executable) {
  if (executable.empty()) {
    auto running = update::ExecutablePath();
    if (!running) return std::unexpected(running.error());
    executable = std::move(*running);
  }
  auto staged = StagedExecutable::Link(executable);
  if (!staged) return std::unexpected(staged.error());
  if (auto downloaded = update::SelfUpdate(context, version, url, staged->Path()); !downloaded) return downloaded;
  auto reported = ReportedVersion(context, staged->Path());
  if (!reported) return std::unexpected(reported.error());
  // The comparison is exact: "v1.2.0" does not satisfy a request for "1.2.0".
  if (*reported != version) {
    return std::unexpected(core::Errorf("downloaded installer reports version %q instead of %q", *reported, version));
  }
  if (auto swapped = update::SwapExecutable(executable, staged->Path()); !swapped) return swapped;
  // Must follow the successful swap directly: until the path is forgotten, the destructor would
  // unlink it on return.
  staged->Placed();
  return {};
}

}  // namespace mivra::queue
