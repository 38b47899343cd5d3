/*
 * Brings the deployed stack to the version of the running program, trying the new version on a
 * copy of the database first. DownloadAndUpdate holds the update lock, compares versions, then
 * runs DownloadImages and UpdateStack in that order. The two share no object: DownloadImages saves
 * the updated configuration and stack file, and UpdateStack loads and deploys them. Both are
 * written only after the dry run passed, so a broken version is turned down before the real stack
 * is redeployed.
 */
#include "update/stack_update.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/config_file.h"
#include "core/build_info.h"
#include "core/disk_space.h"
#include "core/file_tree.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "docker/console.h"
#include "docker/container_pause.h"
#include "docker/stack.h"
#include "docker/stack_template.h"
#include "host/banner.h"
#include "update/update_lock.h"

namespace mivra::update {
namespace {

// The tag the engine lists for an image without any.
constexpr std::string_view kNoTag = "<none>:<none>";

// Whether the image has no real repository tag.
bool isUntagged(const docker::ImageSummary& image) {
  // An image with an empty tag list counts as untagged too, since all_of holds for an empty range.
  return std::ranges::all_of(image.RepoTags, [](const std::string& tag) { return tag == kNoTag; });
}

// Whether `tag` belongs to another build of the program's own images under `repo_base`.
bool isStaleOwnTag(std::string_view tag, std::string_view repo_base, std::string_view build_number) {
  // The build number may stand anywhere in the tag. With base "repo/app" and build "42",
  // "repo/app-api:1.0-42" is kept and "repo/app-api:1.0-41" is stale, unless it ends in one of the
  // infrastructure tags. Tags outside the base are never stale.
  if (!tag.starts_with(repo_base) || tag.find(build_number) != std::string_view::npos) return false;
  return std::ranges::none_of(kInfrastructureTags, [tag](std::string_view kept) { return tag.ends_with(kept); });
}

// The configuration loaded from its file, its images and service names those of this version.
core::Result<config::Config> loadUpdatedConfig() {
  // The updated configuration exists only in memory; the file stays as it was.
  auto conf = config::LoadConfig();
  if (!conf) return conf;
  return config::Update(*conf);
}

}  // namespace

// Both the dry run and the real rollout wait for this text in the API service's logs, so it has to
// match what that service prints on start.
std::string ApiRunningEntry(std::string_view version) { return "api service running " + std::string(version); }

// Compares as text, not by SemVer order: a tag "1.2" does not match version "1.2.0".
core::Result<bool> ImageTagMatches(const std::string& image_api, std::string_view version) {
  auto tag = docker::ImageTag(image_api);
  if (!tag) return std::unexpected(tag.error());
  return *tag == version;
}

// The result mixes image ids and tag names. An untagged image gives its id alone; a tagged one
// gives its id and the tag for each stale tag, so two stale tags yield id, first tag, id, second
// tag.
std::vector<std::string> ImagesForRemoval(const std::vector<docker::ImageSummary>& images, std::string_view repo_base,
                                          std::string_view build_number) {
  std::vector<std::string> chosen;
  for (const docker::ImageSummary& image : images) {
    if (isUntagged(image)) {
      chosen.push_back(image.Id);
      continue;
    }
    for (const std::string& tag : image.RepoTags) {
      if (!isStaleOwnTag(tag, repo_base, build_number)) continue;
      chosen.push_back(image.Id);
      chosen.push_back(tag);
    }
  }
  return chosen;
}

// Exited containers go before the images, because Docker holds on to an image that a container
// still refers to. Single failures are collected and the work goes on, so one stuck container or
// image does not keep the others from being removed. Only failing to list the containers ends it
// early.
core::Result<void> CleanUpDockerImages() {
  std::vector<std::string> failures;
  auto exited = docker::FindContainersByState(kUpdatedStack, docker::kStateExited);
  if (!exited) return std::unexpected(exited.error());
  for (const docker::ContainerSummary& container : *exited) {
    if (auto removed = docker::ContainerRemove(container.Id); !removed) failures.push_back(removed.error().Message());
  }
  auto images = docker::GetImages();
  if (!images) {
    // Collected instead of returned, so that container failures gathered above are reported as
    // well.
    failures.push_back(core::Sprintf("failed to get list of all images: %w", images.error()));
  } else {
    for (const std::string& name : ImagesForRemoval(*images, config::DockerRepoBase(), build::Original().BuildNumber)) {
      if (auto removed = docker::RemoveImage(name); !removed) failures.push_back(removed.error().Message());
    }
  }
  if (!failures.empty()) return std::unexpected(core::Error(core::Sprintf("%s", failures)));
  return {};
}

core::Result<void> StackUpdate::DownloadAndUpdate() const {
  // Taken before the version check and held to the end, so a caller that had to wait compares
  // against what the previous update left and does not repeat it.
  const std::scoped_lock locked(UpdateLock());
  auto match = StackVersionMatch();
  if (!match) return std::unexpected(core::Errorf("failed to match stack and Installer versions: %w", match.error()));
  if (*match) return {};
  logger::Get().Infof("installer PID %d version %q start download images mandatory", ::getpid(), build::Version());
  if (auto downloaded = DownloadImages(); !downloaded) {
    return std::unexpected(core::Errorf("failed to download docker images: %w", downloaded.error()));
  }
  if (auto updated = UpdateStack(); !updated) {
    return std::unexpected(core::Errorf("failed to update stack: %w", updated.error()));
  }
  return {};
}

// Looks at the API image's tag in the saved configuration only, not at the containers that are
// running.
core::Result<bool> StackUpdate::StackVersionMatch() const {
  auto conf = config::LoadConfig();
  if (!conf) return std::unexpected(conf.error());
  logger::Get().Infof("check stack version %q == %q", conf->Docker.ImageApi, build::Version());
  return ImageTagMatches(conf->Docker.ImageApi, build::Version());
}

core::Result<void> StackUpdate::DownloadImages() const {
  // Runs before the space check so that the room it frees counts. A failure is only logged, since
  // the check then measures what is really free.
  if (auto cleaned = CleanUpDockerImages(); !cleaned) {
    logger::Get().Errorf("failed to clean up docker images: %s", cleaned.error());
  }
  auto conf = config::LoadConfig();
  if (!conf) return std::unexpected(conf.error());
  // One path at a time, in this order, so that the engine's shortage is the one reported first.
  for (const auto& [path, required] :
       {std::pair{std::string(kDockerDataDir), kDockerFreeSpace}, std::pair{conf->App.MainDir, kMainDirFreeSpace}}) {
    if (auto space = core::CheckFreeDiskSpace({{path, required}}); !space) return space;
  }
  if (auto pulled = docker::PullImages(context, conf->GetDockerImagesDefaults()); !pulled) return pulled;
  // The dry run comes before anything below is written. If it fails, the saved configuration and
  // the real stack file still describe the old version.
  if (auto tried = DryRun(); !tried) {
    core::Error failed = core::Errorf("failed update dry run: %w", tried.error());
    logger::Get().Warnf("%s", failed);
    logger::Get().Report(failed.Message());
    return std::unexpected(std::move(failed));
  }
  // Built from the configuration loaded above; DryRun made its own copy and passes nothing back.
  const config::Config updated = config::Update(*conf);
  if (auto prepared = updated.PrepareStackStorageDirectories(); !prepared) {
    return std::unexpected(core::Errorf("failed to create storage directories: %w", prepared.error()));
  }
  // From here on LoadConfig gives the updated configuration, which UpdateStack depends on.
  if (auto saved = config::SaveConfig(updated.App.ConfigFile, updated); !saved) {
    return std::unexpected(core::Errorf("failed to save config file: %w", saved.error()));
  }
  if (auto generated =
          docker::GenerateStackFile(updated.Docker.StackFilePath, docker::BindConfigToStackValues(updated));
      !generated) {
    return std::unexpected(core::Errorf("failed to generate stack file: %w", generated.error()));
  }
  return {};
}

// Deploys the new version as a separate stack over copied PostgreSQL files and reports whether its
// API came up. It loads the configuration itself and saves nothing to it.
core::Result<void> StackUpdate::DryRun() const {
  auto conf = loadUpdatedConfig();
  if (!conf) return std::unexpected(conf.error());
  // Clears what an interrupted dry run may have left. A failure ends the run here, unlike in the
  // cleanup after the trial, because an old dry-run stack could still be using the data directory
  // that is emptied next.
  if (auto cleaned = cleanUpDryRunStack(*conf); !cleaned) {
    return std::unexpected(core::Errorf("failed to clean up dry run stack: %w", cleaned.error()));
  }
  if (auto prepared = preparePostgreSqlFilesForDryRun(*conf); !prepared) {
    return std::unexpected(core::Errorf("failed to prepare postgresql files for dry run: %w", prepared.error()));
  }
  // Only this copy has its PostgreSQL path pointed at the dry-run directory, so the generated
  // stack works on the copied files and not on the real database.
  config::Config dry_run = *conf;
  dry_run.Storage.PostgreSqlFiles = dry_run.Storage.PostgreSqlDryRunFiles;
  if (auto generated =
          docker::GenerateDryRunStackFile(dry_run.Docker.StackDryRunFilePath, docker::BindConfigToStackValues(dry_run));
      !generated) {
    return std::unexpected(core::Errorf("failed to generate dry run stack file: %w", generated.error()));
  }
  // Once a deploy was tried, the dry-run stack goes again whatever happens.
  auto tried = deployAndWait(dry_run);
  // The outcome of the trial is what the caller gets: a failed cleanup is logged and turns neither
  // success into failure nor hides the trial's error.
  if (auto cleaned = cleanUpDryRunStack(dry_run); !cleaned) {
    logger::Get().Warnf("failed to clean up dry run stack: %s", cleaned.error());
  }
  return tried;
}

// A successful deploy is not enough to pass: the API must also log its running entry within
// dry_run_wait.
core::Result<void> StackUpdate::deployAndWait(const config::Config& dry_run) const {
  const std::string& stack = dry_run.Docker.StackDryRunName;
  if (auto deployed = docker::StackDeploy(*runner, stack, dry_run.Docker.StackDryRunFilePath); !deployed) {
    return std::unexpected(core::Errorf("failed to deploy dry run stack: %w", deployed.error()));
  }
  logger::Get().Infof("installer PID %d version %q wait for dry run stack logs", ::getpid(), build::Version());
  // Docker names a stack's services with the stack's name in front, so stack "trial" has its API
  // in "trial_api". The timeout derives from `context`, so ending that ends the wait early.
  auto found = docker::WaitServiceLogs(context.WithTimeout(dry_run_wait), stack, stack + "_api",
                                       ApiRunningEntry(build::Version()));
  if (!found) {
    return std::unexpected(core::Errorf("update to %q considered as broken: %w", build::Version(), found.error()));
  }
  return {};
}

core::Result<void> StackUpdate::preparePostgreSqlFilesForDryRun(const config::Config& conf) const {
  const std::string& target = conf.Storage.PostgreSqlDryRunFiles;
  // Files of an earlier run would otherwise mix with the new copy. The directory itself stays, and
  // the next step creates it when it was missing.
  if (core::IsDir(target)) {
    if (auto emptied = core::RemoveDirContent(target); !emptied) {
      return std::unexpected(core::Errorf("failed to clean up postgresql dry run data dir: %w", emptied.error()));
    }
  }
  if (auto created = core::CreateIfNotExists(target, 0755); !created) return created;
  // PostgreSQL is paused so that its files do not change while they are copied. Emptying and
  // creating the target happen before, which keeps the pause down to the copy itself.
  return docker::WithServicePaused(
      conf.Docker.StackName, conf.Docker.ServiceNamePostgreSql, [&]() -> core::Result<void> {
        const std::string& source = conf.Storage.PostgreSqlFiles;
        if (auto copied = core::CopyDirectory(source, target); !copied) {
          return std::unexpected(core::Errorf("failed to copy postgresql files to dry run data dir from %q to %q: %w",
                                              source, target, copied.error()));
        }
        return {};
      });
}

// Called before and after each trial. The stack goes before its volume, because Docker refuses to
// remove a volume that a container uses. The first failure ends it and leaves the later steps
// undone.
core::Result<void> StackUpdate::cleanUpDryRunStack(const config::Config& conf) const {
  const std::string& stack = conf.Docker.StackDryRunName;
  if (auto removed = docker::StackRemove(*runner, stack); !removed) {
    return std::unexpected(core::Errorf("failed to remove dry run stack: %w", removed.error()));
  }
  const std::string& volume = conf.Docker.HostVolNamePostgreSqlDryRun;
  if (auto removed = docker::VolumeRemove(volume); !removed) {
    return std::unexpected(core::Errorf("failed to remove dry run volume %q: %w", volume, removed.error()));
  }
  if (auto cleaned = docker::CleanUpStoppedServiceContainers(stack, stack + "_api"); !cleaned) {
    return std::unexpected(core::Errorf("failed to clean up dry run stack %q containers: %w", stack, cleaned.error()));
  }
  return {};
}

// Deploys what DownloadImages saved, so it has to run after it. Images, keys and directories are
// all checked or prepared before the deploy, and a failure in any of them returns with the running
// stack not redeployed.
core::Result<void> StackUpdate::UpdateStack() const {
  auto conf = config::LoadConfig();
  if (!conf) return std::unexpected(conf.error());
  const std::vector<std::string> images = {
      conf->Docker.ImageApi,   conf->Docker.ImageWorkers,  conf->Docker.ImageEcho,     conf->Docker.ImageNginx,
      conf->Docker.ImageRedis, conf->Docker.ImageInfluxDb, conf->Docker.ImageRabbitMq, conf->Docker.ImagePostgreSql};
  auto present = docker::ImageExist(images);
  if (!present) return std::unexpected(core::Errorf("failed to check existence of docker images: %w", present.error()));
  // The message lists all the required images, not just the absent ones.
  if (!*present) return std::unexpected(core::Errorf("some docker images are not exist: %s", images));
  if (auto keys = conf->PrepareLaravelPassportKeys(); !keys) {
    return std::unexpected(core::Errorf("failed to prepare laravel passport keys: %w", keys.error()));
  }
  if (auto prepared = conf->PrepareStackStorageDirectories(); !prepared) {
    return std::unexpected(core::Errorf("failed to prepare stack storage directories: %w", prepared.error()));
  }
  // Gives no result, so nothing in it can hold up the deploy.
  runMigrations();
  if (auto deployed = docker::StackDeploy(*runner, conf->Docker.StackName, conf->Docker.StackFilePath); !deployed) {
    return std::unexpected(core::Errorf("failed to deploy stack: %w", deployed.error()));
  }
  if (auto finished = postUpdateActions(*conf); !finished) {
    return std::unexpected(core::Errorf("failed to execute post update actions: %w", finished.error()));
  }
  return {};
}

// Sets up the shell banner and does nothing else; a failure is only a warning.
void StackUpdate::runMigrations() const {
  if (auto banner = host::SetupBanner(); !banner)
    logger::Get().Warnf("failed to setup shell banner: %s", banner.error());
}

// Waits for the rollout in up to three stages, each with a fresh rollout_wait: with 10 minutes,
// they can take 30 before the resource upgrade starts on its own deadline of 600 s. Failures of
// the first two stages are only logged; the API's log entry decides whether the update goes on.
core::Result<void> StackUpdate::postUpdateActions(const config::Config& conf) const {
  const std::string stack(kUpdatedStack);
  const std::string image(kApiImage);
  const std::string version = build::Version();
  if (auto ensured =
          docker::StackEnsureContainersImageVersion(context.WithTimeout(rollout_wait), stack, image, version);
      !ensured) {
    logger::Get().Warnf("failed to ensure stack up to date: %s", ensured.error());
    // Containers still on another image version after the first wait are stopped, and the rollout
    // then gets a second full wait.
    if (auto stopped = docker::StackStopContainersOldImageVersion(stack, image, version); !stopped) {
      logger::Get().Errorf("failed to kill old containers in stack: %s", stopped.error());
    }
    if (auto again =
            docker::StackEnsureContainersImageVersion(context.WithTimeout(rollout_wait), stack, image, version);
        !again) {
      logger::Get().Errorf("failed to ensure stack up to date: %s", again.error());
    }
  }
  // Also yields the container that logged the entry, which the upgrade below runs against.
  auto container = docker::WaitServiceLogs(context.WithTimeout(rollout_wait), conf.Docker.StackName,
                                           conf.Docker.ServiceNameApi, ApiRunningEntry(version));
  if (!container) return std::unexpected(container.error());
  // The cast drops fractions of a second, so a wait of 1500 ms would become a deadline of 1 s.
  return computeResourceUpgrade(context, *container, std::chrono::duration_cast<std::chrono::seconds>(rollout_wait),
                                exec_interval);
}

// Passes its arguments on unchanged and puts its own context in front of the error, so a caller
// can tell this stage from the waits before it.
core::Result<void> computeResourceUpgrade(const core::Context& context, std::string_view container,
                                          std::chrono::seconds deadline, std::chrono::milliseconds interval) {
  if (auto upgraded = docker::ComputeResourceUpgrade(context, container, deadline, interval); !upgraded) {
    return std::unexpected(core::Errorf("failed to upgrade compute resources: %w", upgraded.error()));
  }
  return {};
}

}  // namespace mivra::update
