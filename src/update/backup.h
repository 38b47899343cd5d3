// Backups of the installation's files taken before the program replaces itself, their rotation, and
// the revert of the stack to the images and database files of an older version.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace mivra::update {

// The link in a version's backup directory that names its newest backup.
inline constexpr std::string_view kLatestBackup = "latest";
// How long Revert waits for the older version's API service to run.
inline constexpr std::chrono::seconds kRevertApiWait{360};

// Copies the installation's directories into a new backup of `version`, the version being left:
// <backup dir>/<version>/<RFC 3339 time>/<last path element of each source>, after rotating the
// older version directories and checking the free space; `latest` then names the new backup. A backup
// whose time directory is there already (a backup in the same second) fails and leaves it as it is.
core::Result<void> Backup(const std::string& version);
// Backup over the given configuration, taken at `now`.
core::Result<void> BackupOf(const config::Config& config, const std::string& version,
                            std::time_t now = std::time(nullptr));

// Keeps the last `keep` entries of `dir` in byte order of their names and removes the others with
// everything below them, the `latest` link of each first; 0 empties `dir`; a negative `keep` or a missing
// `dir` changes nothing.
core::Result<void> BackupRotation(const std::string& dir, std::int64_t keep);

// Redeploys the stack on the images of the older `version` and restores its database files from
// that version's latest backup; the executable and the configuration file stay as they are.
core::Result<void> Revert(const std::string& version);

// Replaces the database directory with the copy in `version`'s latest backup, when there is one:
// the current directory is moved aside to <dir>.before-revert-<RFC 3339 time of `now`> and kept,
// and the backup is copied into a new, empty directory with the old one's owner and mode.
core::Result<void> restoreDatabase(const config::Config& config, const std::string& version,
                                   std::time_t now = std::time(nullptr));

}  // namespace mivra::update
