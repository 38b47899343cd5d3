// Replacing the program with the executable of a requested version, proved to be that version first.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace mivra::queue {

// Replaces `executable` (empty: the running program's) with the program downloaded from the HTTPS
// address `url`, as the self-update does, but only once that program's -version reports `version`;
// until then the download waits under a name of its own beside the executable. On any failure the
// executable stays as it was and nothing is left beside it.
core::Result<void> InstallVersion(const core::Context& context, const std::string& version, const std::string& url,
                                  std::string executable = "");

// The version that the executable at `path` reports for -version.
core::Result<std::string> ReportedVersion(const core::Context& context, const std::string& path);

}  // namespace mivra::queue
