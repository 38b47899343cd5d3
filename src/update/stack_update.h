// The stack update: bringing the stack to the program's version, first downloading and proving the new
// images in a dry run on a copy of the database, then redeploying and following the rolling update.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"
#include "core/settings.h"
#include "docker/containers.h"
#include "docker/images.h"

namespace mivra::update {

// The stack the rolling update is followed in, whatever the configured stack name.
inline constexpr std::string_view kUpdatedStack = "mivra";
// The short name of the image whose containers prove the new version.
inline constexpr std::string_view kApiImage = "api";
// How long each phase after the redeployment may take.
inline constexpr std::chrono::seconds kRolloutWait{300};
// Free space the downloaded images need under the engine's directory and the installation's.
inline constexpr std::string_view kDockerDataDir = "/var/lib/docker";
inline constexpr std::uint64_t kDockerFreeSpace = 1073741824;
inline constexpr std::uint64_t kMainDirFreeSpace = 209715200;
// The infrastructure images CleanUpDockerImages keeps whatever their build.
inline constexpr std::string_view kInfrastructureTags[] = {"redis:5.0-alpine", "influxdb:1.7-alpine",
                                                           "rabbitmq:3.8.0-management-alpine", "postgres:12.2-alpine"};

// The log line of an api container that runs `version`: "api service running <version>".
std::string ApiRunningEntry(std::string_view version);
// Whether the tag of the api image reference `image_api` is exactly `version`.
core::Result<bool> ImageTagMatches(const std::string& image_api, std::string_view version);
// What CleanUpDockerImages removes, in order: the id of each untagged image; for each tag under
// `repo_base` that neither contains `build_number` nor ends with an infrastructure tag, the image's id
// and then the tag. Other registries' tags stay.
std::vector<std::string> ImagesForRemoval(const std::vector<docker::ImageSummary>& images, std::string_view repo_base,
                                          std::string_view build_number);

// Removes the exited containers of the stack "mivra" and the images ImagesForRemoval names for the
// registry base and this build; one error lists every failure.
core::Result<void> CleanUpDockerImages();

// One run of the stack update over the installed configuration, with its waits.
struct StackUpdate {
  core::Context context = core::Context::Background();
  core::CommandRunner* runner = &core::Local();  // runs docker stack deploy and rm
  std::chrono::milliseconds dry_run_wait = settings::DryRunWait();
  std::chrono::milliseconds rollout_wait = kRolloutWait;
  std::chrono::milliseconds exec_interval = docker::kExecRetryInterval;  // between compute-resource upgrade tries

  // Under the update lock: when the stack does not match the program, DownloadImages then UpdateStack.
  [[nodiscard]] core::Result<void> DownloadAndUpdate() const;
  // Whether the configured api image's tag is the program's version.
  [[nodiscard]] core::Result<bool> StackVersionMatch() const;
  // Cleans up, checks free space, pulls this version's images, proves them in a dry run, then saves
  // the configuration with the new images and renders the stack file.
  [[nodiscard]] core::Result<void> DownloadImages() const;
  // Deploys this version's api against a copy of the database as the dry-run stack and waits for its
  // running line; the dry-run stack is removed again on every path once a deploy was tried.
  [[nodiscard]] core::Result<void> DryRun() const;
  // Checks the configured images, redeploys the stack and follows it to the new version.
  [[nodiscard]] core::Result<void> UpdateStack() const;

 private:
  // Empties the dry-run database directory and copies the live one into it, the database paused.
  [[nodiscard]] core::Result<void> preparePostgreSqlFilesForDryRun(const config::Config& conf) const;
  // Deploys the dry-run stack and waits for its api service's running line.
  [[nodiscard]] core::Result<void> deployAndWait(const config::Config& dry_run) const;
  // Removes the dry-run stack, its database volume and its api service's exited containers.
  [[nodiscard]] core::Result<void> cleanUpDryRunStack(const config::Config& conf) const;
  // Refreshes the login banner; a failure is only logged.
  void runMigrations() const;
  // Waits until the api containers run the new version and log it, then upgrades the compute resources.
  [[nodiscard]] core::Result<void> postUpdateActions(const config::Config& conf) const;
};

// Runs the compute-resource upgrade in the api container `container` within `deadline`, trying every `interval`.
core::Result<void> computeResourceUpgrade(const core::Context& context, std::string_view container,
                                          std::chrono::seconds deadline,
                                          std::chrono::milliseconds interval = docker::kExecRetryInterval);

}  // namespace mivra::update
