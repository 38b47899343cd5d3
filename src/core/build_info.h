// What was built: version, source revision, build number and build time.
#pragma once

#include <string>

#include "core/error.h"

namespace mivra::build {

// The build record; Version may be replaced once at run time (-install-version).
struct Build {
  std::string Version;      // major.minor.build-number, the tag of the application images
  std::string CommitHash;   // source revision, 40 hexadecimal digits
  std::string BuildNumber;  // the build number alone
  std::string Date;         // build time, e.g. 2026-12-15T04:44:07.123+0000
};

// The record as built, never changed.
const Build& Original();
// The current version: the built one unless SetVersion replaced it.
std::string Version();
// Replaces the version for the rest of the process.
void SetVersion(std::string version);
// The current record as one JSON line with keys Version, CommitHash, BuildNumber, Date.
std::string VersionJson();
// Writes VersionJson() to `fd`; a failed write is printed on standard output and ends the process with status 1.
void DumpVersion(int fd);

}  // namespace mivra::build
