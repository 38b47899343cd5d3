// Log rotation drop-in files under /etc/logrotate.d and the logrotate run that checks them.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/exec.h"

namespace mivra::host {

// One logrotate block: the file name under the drop-in directory, the log path pattern that heads
// the block and one directive per setting.
struct LogRotation {
  std::string Name;
  std::string Pattern;
  std::vector<std::string> Settings;

  bool operator==(const LogRotation&) const = default;
};

// Where logrotate keeps its configuration.
struct LogrotatePaths {
  std::string drop_in_dir = "/etc/logrotate.d";     // one file per rotation
  std::string main_config = "/etc/logrotate.conf";  // the configuration logrotate is run over
};

// The text of the drop-in file: the pattern and " {", each setting on its own line, then "}".
std::string RenderLogRotation(const LogRotation& rotation);
// Writes the rotation's drop-in file (mode 0644) and runs logrotate over the whole configuration;
// does nothing when the drop-in directory is missing.
core::Result<void> LogrotateConfigCreate(core::CommandRunner& runner, const LogRotation& rotation,
                                         const LogrotatePaths& paths = {});
// Removes the rotation's drop-in file if it is there.
core::Result<void> LogrotateConfigDelete(const LogRotation& rotation, const LogrotatePaths& paths = {});
// Runs logrotate over the main configuration (a real rotation run).
core::Result<void> LogrotateTest(core::CommandRunner& runner, const LogrotatePaths& paths = {});

}  // namespace mivra::host
