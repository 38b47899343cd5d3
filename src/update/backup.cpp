#include "update/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/config_file.h"
#include "core/build_info.h"
#include "core/context.h"
#include "core/disk_space.h"
#include "core/exec.h"
#include "core/file_tree.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "docker/console.h"
#include "docker/container_pause.h"
#include "docker/containers.h"
#include "docker/images.h"
#include "docker/stack.h"
#include "docker/stack_template.h"
#include "update/stack_update.h"

namespace mivra::update {
namespace {

// Mode of the directories a backup creates.
constexpr mode_t kBackupDirMode = 0750;

// The directories a backup copies, in the order it copies them; the database comes last.
std::vector<std::string> backupSources(const config::Config& conf) {
  return {
      conf.App.BinDir,          conf.App.ConfigDir,         conf.Storage.CertFiles,     conf.Storage.RedisFiles,
      conf.Storage.PublicFiles, conf.Storage.RabbitMqFiles, conf.Storage.InfluxDbFiles, conf.Storage.PostgreSqlFiles};
}

// The last element of `path`, trailing slashes ignored: the name of its copy inside a backup.
std::string lastPathElement(const std::string& path) {
  std::filesystem::path clean = std::filesystem::path(path).lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.filename().string();
}

// Creates `dir` and its missing parents for a backup.
core::Result<void> createBackupDir(const std::string& dir) {
  if (auto made = core::CreateIfNotExists(dir, kBackupDirMode); !made) {
    return std::unexpected(core::Errorf("failed to create dir %q for backup: %w", dir, made.error()));
  }
  return {};
}

// Creates the new, empty directory `backup` of one backup, with its missing parents. A directory of that
// name already there, from an earlier backup in the same second or from one that was stopped, may be
// the one `latest` names: it is never written into again.
core::Result<void> createNewBackupDir(const std::string& backup) {
  auto made = core::CreateIfNotExists(std::filesystem::path(backup).parent_path().string(), kBackupDirMode);
  if (made && ::mkdir(backup.c_str(), kBackupDirMode) != 0)
    made = std::unexpected(core::SystemError("mkdir " + backup, errno));
  if (!made) return std::unexpected(core::Errorf("failed to create dir %q for backup: %w", backup, made.error()));
  return {};
}

// Copies the tree of `source` into the new directory `target`.
core::Result<void> copyTree(const std::string& source, const std::string& target) {
  if (auto copied = core::CopyDirectory(source, target); !copied) {
    return std::unexpected(core::Errorf("failed to copy dir %q to %q: %w", source, target, copied.error()));
  }
  return {};
}

// Points the version's `latest` link at `backup` with one rename, so that the link never goes missing and
// always names a whole backup, whenever the process is stopped; failures are only logged.
void linkLatest(const std::string& version_dir, const std::string& backup) {
  const std::string link = version_dir + "/" + std::string(kLatestBackup);
  const std::string staged = link + ".new";
  (void)core::Remove(staged);  // left by a backup that was stopped before its rename
  if (::symlink(backup.c_str(), staged.c_str()) != 0 || ::rename(staged.c_str(), link.c_str()) != 0) {
    logger::Get().Errorf("failed to create link to latest backup %q: %s", link,
                         core::SystemError("symlink " + backup + " " + link, errno));
    (void)core::Remove(staged);
    return;
  }
  core::SyncDirectoryOf(link);
}

// Unlinks the `latest` link of each version directory `names` in `dir`, before any of them is removed:
// a removal stopped half-way must never leave a `latest` that names a backup partly removed.
void unlinkLatest(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) ::unlink((dir + "/" + name + "/" + std::string(kLatestBackup)).c_str());
}

// Everything of a backup after the configuration is known.
core::Result<void> takeBackup(const config::Config& conf, const std::string& version, std::time_t now) {
  if (auto rotated = BackupRotation(conf.App.BackupDir, conf.UpdateService.BackupRotation.StoreLast); !rotated) {
    return std::unexpected(core::Errorf("failed to rotate backups: %w", rotated.error()));
  }
  // The latest link names its backup by the full path.
  std::error_code no_working_dir;
  std::string version_dir = std::filesystem::absolute(conf.App.BackupDir + "/" + version, no_working_dir).string();
  if (no_working_dir) version_dir = conf.App.BackupDir + "/" + version;
  const std::string backup = version_dir + "/" + core::FormatRfc3339(now);
  if (auto made = createNewBackupDir(backup); !made) return made;

  const std::vector<std::string> sources = backupSources(conf);
  auto needed = core::GetDirSize(sources);
  if (!needed) return std::unexpected(core::Errorf("failed to get backup size: %w", needed.error()));
  auto free = core::GetAvailableDiskSpaceAt(conf.App.BackupDir);
  if (!free) {
    return std::unexpected(core::Errorf("failed to get free disk space at %q: %w", conf.App.BackupDir, free.error()));
  }
  if (*free < *needed) {
    return std::unexpected(core::Errorf("failed to create backup: not enough free disk space %d for backup %d at %q",
                                        *free, *needed, conf.App.BackupDir));
  }

  for (const std::string& source : sources) {
    if (!core::PathExists(source)) continue;
    const std::string target = backup + "/" + lastPathElement(source);
    if (auto made = createBackupDir(target); !made) return made;
    auto copied = source == conf.Storage.PostgreSqlFiles
                      // A file copy of a running database is consistent only while the database is frozen.
                      ? docker::WithServicePaused(conf.Docker.StackName, conf.Docker.ServiceNamePostgreSql,
                                                  [&] { return copyTree(source, target); })
                      : copyTree(source, target);
    if (!copied) return copied;
  }
  linkLatest(version_dir, backup);
  logger::Get().Infof("done backup on version %q", version);
  return {};
}

// Creates the empty directory `dir` with the owner, group and mode of `model`.
core::Result<void> createOwnedLike(const std::string& dir, const struct stat& model) {
  if (auto made = core::CreateIfNotExists(dir, 0700); !made) return made;
  if (::chown(dir.c_str(), model.st_uid, model.st_gid) != 0) {
    return std::unexpected(core::SystemError("chown " + dir, errno));
  }
  if (::chmod(dir.c_str(), model.st_mode & 07777) != 0) {
    return std::unexpected(core::SystemError("chmod " + dir, errno));
  }
  return {};
}

// Acts as another version (image references and stack values) until destroyed.
class ActingVersion {
 public:
  explicit ActingVersion(std::string version) : own_(build::Version()) { build::SetVersion(std::move(version)); }
  ~ActingVersion() { build::SetVersion(own_); }
  ActingVersion(const ActingVersion&) = delete;
  ActingVersion& operator=(const ActingVersion&) = delete;

 private:
  std::string own_;
};

// Sends log output to the log file only until destroyed, then to the file and the terminal again.
class LogToFileOnly {
 public:
  LogToFileOnly() { logger::Get().SetOutputToFile(); }
  ~LogToFileOnly() { logger::Get().SetOutputToFileAndStdout(); }
  LogToFileOnly(const LogToFileOnly&) = delete;
  LogToFileOnly& operator=(const LogToFileOnly&) = delete;
};

// Pulls the images of the acting version and renders the stack file for them; the configuration
// file keeps the newer references.
core::Result<void> prepareStackFile(const std::string& version, config::Config& conf) {
  const ActingVersion acting(version);
  auto loaded = config::LoadConfig();
  if (!loaded) return std::unexpected(loaded.error());
  conf = loaded->UpdateDockerImagesFromDefaults();
  if (auto pulled = docker::PullImages(core::Context::Background(), conf.GetDockerImages()); !pulled) return pulled;
  if (auto generated = docker::GenerateStackFile(conf.Docker.StackFilePath, docker::BindConfigToStackValues(conf));
      !generated) {
    return std::unexpected(core::Errorf("failed to generate stack file: %w", generated.error()));
  }
  return {};
}

// Waits for the API service of `version` and returns the container that reported it; log output goes
// to the log file only meanwhile.
core::Result<std::string> waitForApi(const config::Config& conf, const std::string& version) {
  const LogToFileOnly quiet;
  auto container =
      docker::WaitServiceLogs(core::Context::Background().WithTimeout(kRevertApiWait), conf.Docker.StackName,
                              conf.Docker.ServiceNameApi, "api service running " + version);
  if (!container) return std::unexpected(core::Errorf("upated considered as broken: %w", container.error()));
  return container;
}

}  // namespace

core::Result<void> Backup(const std::string& version) {
  logger::Get().Infof("start backup on version %q", version);
  auto conf = config::LoadConfig();
  if (!conf) return std::unexpected(conf.error());
  return takeBackup(*conf, version, std::time(nullptr));
}

core::Result<void> BackupOf(const config::Config& config, const std::string& version, std::time_t now) {
  logger::Get().Infof("start backup on version %q", version);
  return takeBackup(config, version, now);
}

core::Result<void> BackupRotation(const std::string& dir, std::int64_t keep) {
  if (keep < 0 || !core::PathExists(dir)) return {};
  auto names = core::ReadDirNames(dir);
  if (keep == 0) {
    if (names) unlinkLatest(dir, *names);
    return core::RemoveDirContent(dir);
  }
  if (!names) return std::unexpected(names.error());
  if (std::ssize(*names) <= keep) return {};
  std::vector<std::string> failures;
  const auto removed_count = static_cast<std::ptrdiff_t>(std::ssize(*names) - keep);
  unlinkLatest(dir, {names->begin(), names->begin() + removed_count});
  for (auto name = names->begin(); name != names->begin() + removed_count; ++name) {
    if (auto removed = core::Remove(dir + "/" + *name); !removed) failures.push_back(removed.error().Message());
  }
  if (!failures.empty()) return std::unexpected(core::Errorf("failed to delete backups directories: %s", failures));
  return {};
}

core::Result<void> restoreDatabase(const config::Config& config, const std::string& version, std::time_t now) {
  const std::string& dir = config.Storage.PostgreSqlFiles;
  const std::string backup =
      config.App.BackupDir + "/" + version + "/" + std::string(kLatestBackup) + "/" + lastPathElement(dir);
  if (!core::IsDir(backup)) return {};
  logger::Get().Infof("restore database from %q", backup);

  // The restored directory takes the owner and mode of the one it replaces (the database's own
  // user), else those of the backup's copy.
  struct stat owner {};
  const bool current = ::lstat(dir.c_str(), &owner) == 0;
  if (current) {
    const std::string aside = dir + ".before-revert-" + core::FormatRfc3339(now);
    if (::rename(dir.c_str(), aside.c_str()) != 0) {
      return std::unexpected(core::Errorf("failed to move database dir %q aside to %q: %w", dir, aside,
                                          core::SystemError("rename", errno)));
    }
    logger::Get().Infof("database dir %q moved aside to %q", dir, aside);
  } else if (::stat(backup.c_str(), &owner) != 0) {
    return std::unexpected(core::SystemError("stat " + backup, errno));
  }
  if (auto made = createOwnedLike(dir, owner); !made) {
    return std::unexpected(core::Errorf("failed to create database dir %q: %w", dir, made.error()));
  }
  return copyTree(backup, dir);
}

core::Result<void> Revert(const std::string& version) {
  if (version.empty()) return std::unexpected(core::Error("to version is empty"));
  logger::Get().Infof("reverting to version %q", version);
  config::Config conf;
  if (auto prepared = prepareStackFile(version, conf); !prepared) return prepared;

  core::CommandRunner& runner = core::Local();
  if (auto removed = docker::StackRemove(runner, conf.Docker.StackName); !removed) {
    return std::unexpected(core::Errorf("failed to remove stack: %w", removed.error()));
  }
  if (auto cleaned = docker::CleanUpStoppedServiceContainers(conf.Docker.StackName, conf.Docker.ServiceNamePostgreSql);
      !cleaned) {
    return cleaned;
  }
  if (auto removed = docker::VolumeRemove(conf.Docker.HostVolNamePostgreSql); !removed) {
    return std::unexpected(
        core::Errorf("failed to remove volume %q: %w", conf.Docker.HostVolNamePostgreSql, removed.error()));
  }
  if (auto restored = restoreDatabase(conf, version); !restored) return restored;
  if (auto deployed = docker::StackDeploy(runner, conf.Docker.StackName, conf.Docker.StackFilePath); !deployed) {
    return std::unexpected(core::Errorf("failed to deploy stack: %w", deployed.error()));
  }

  logger::Get().Infof("stack reverted to %q, waiting %s for API service...", version,
                      core::FormatDuration(kRevertApiWait));
  auto container = waitForApi(conf, version);
  if (!container) return std::unexpected(container.error());
  if (auto upgraded = computeResourceUpgrade(core::Context::Background(), *container, docker::kUpgradeDeadlineRevert);
      !upgraded) {
    return std::unexpected(
        core::Errorf("failed to execute command to upgrade compute resources: %w", upgraded.error()));
  }
  logger::Get().Infof("revert to version %s is done", version);
  return {};
}

}  // namespace mivra::update
