// Images in the local engine: pulls from the image registry with its short-lived credentials, the
// wait for a pulled image, existence tests, tags, removal, and taking references apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "docker/pull_progress.h"

namespace mivra::docker {

// One local image as the engine lists it.
struct ImageSummary {
  std::string Id{};
  std::string ParentId{};
  std::vector<std::string> RepoTags{};
  std::vector<std::string> RepoDigests{};
  std::int64_t Created = 0;
  std::int64_t Size = 0;
  std::map<std::string, std::string> Labels{};
};

// Tries of one pull, back to back.
inline constexpr int kImagePullAttempts = 3;
// The limit on reading a pull's progress, and on waiting for a pulled image to show up.
inline constexpr std::chrono::seconds kImagePullLimit{900};
// How often ImagePullWait looks for the image.
inline constexpr std::chrono::seconds kImagePullWaitInterval{10};

// Pulls `reference` (with the registry's credentials when it names the cloud registry), showing its
// progress as `watch` says, and waits until the engine lists it.
core::Result<void> PullImage(const core::Context& context, const std::string& reference,
                             const PullWatchSettings& watch = {});
// Pulls all references in parallel, each showing its progress as `watch` says; every failure is reported, in
// the order they happened.
core::Result<void> PullImages(const core::Context& context, const std::vector<std::string>& references,
                              const PullWatchSettings& watch = {});
// Looks for `reference` every `interval` until it is present or `timeout` has passed.
core::Result<void> ImagePullWait(const core::Context& context, std::chrono::milliseconds timeout,
                                 const std::string& reference,
                                 std::chrono::milliseconds interval = kImagePullWaitInterval);

// Whether `reference` names the image that the engine records under `tag`, also when written in
// full for the default public registry.
bool ImageReferenceMatches(std::string_view reference, std::string_view tag);
// Whether every reference names a local image.
core::Result<bool> ImageExist(const std::vector<std::string>& references);
// All local images, intermediate ones included.
core::Result<std::vector<ImageSummary>> GetImages();
// Gives the image tagged exactly `name` the further name `new_name`.
core::Result<void> TagImage(const std::string& name, const std::string& new_name);
// Removes the image or tag `name` without force; an absent one is success.
core::Result<void> RemoveImage(const std::string& name);

// The tag of a "<repository>:<tag>" reference: what follows the one colon after the last slash.
core::Result<std::string> ImageTag(const std::string& reference);
// The short repository name (the last path element) and the tag of a reference, digest ignored.
core::Result<std::pair<std::string, std::string>> ImageTrimRepo(const std::string& reference);

}  // namespace mivra::docker
