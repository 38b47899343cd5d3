/*
 * Renders a rotation into a drop-in file, writes or removes that file, and runs logrotate to check
 * the result. Creating and deleting both get their path from dropInPath, so an invalid name fails
 * before any file is touched.
 */
#include "host/logrotate.h"

#include <sys/stat.h>

#include "core/file_tree.h"
#include "core/files.h"

namespace mivra::host {
namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The drop-in file of `rotation`. The name must be a plain file name: an empty name, "." or ".."
// or one with a slash would point the write or the removal at another place.
core::Result<std::string> dropInPath(const LogRotation& rotation, const LogrotatePaths& paths) {
  const std::string& name = rotation.Name;
  if (!core::IsPlainFileName(name)) {
    return std::unexpected(core::Errorf("invalid logrotate config name %q", name));
  }
  return paths.drop_in_dir + "/" + name;
}

}  // namespace

// Pattern "/var/log/a.log" with the setting "daily" gives "/var/log/a.log {", "daily" and "}" on
// three lines. Nothing is escaped or checked here.
std::string RenderLogRotation(const LogRotation& rotation) {
  std::string text = rotation.Pattern + " {\n";
  for (const std::string& setting : rotation.Settings) text += setting + "\n";
  return text + "}\n";
}

core::Result<void> LogrotateConfigCreate(core::CommandRunner& runner, const LogRotation& rotation,
                                         const LogrotatePaths& paths) {
  // This comes before the name check, so without the directory even an invalid name gives success.
  if (!exists(paths.drop_in_dir)) return {};
  auto path = dropInPath(rotation, paths);
  if (!path) return std::unexpected(path.error());
  if (auto written = core::WriteFileAtomic(*path, 0644, RenderLogRotation(rotation)); !written) return written;
  // logrotate reads its configuration from disk, so the file has to be written first; it stays
  // there when the run fails.
  if (auto tested = LogrotateTest(runner, paths); !tested) {
    return std::unexpected(core::Errorf("failed to test logrotate config %q: %w", *path, tested.error()));
  }
  return {};
}

core::Result<void> LogrotateConfigDelete(const LogRotation& rotation, const LogrotatePaths& paths) {
  auto path = dropInPath(rotation, paths);
  if (!path) return std::unexpected(path.error());
  // A missing file is success, so deleting twice does no harm.
  if (!exists(*path)) return {};
  return core::Remove(*path);
}

core::Result<void> LogrotateTest(core::CommandRunner& runner, const LogrotatePaths& paths) {
  auto ran = runner.Exec(core::Command{"logrotate", {paths.main_config}});
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace mivra::host
