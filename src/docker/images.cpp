#include "docker/images.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/go_format.h"
#include "core/logger.h"
#include "core/strings.h"
#include "docker/engine_client.h"
#include "docker/engine_json.h"
#include "docker/registry_auth.h"

namespace mivra::docker {

void from_json(const nlohmann::json& json, ImageSummary& image) {  // NOLINT(readability-identifier-naming)
  core::ReadField(json, "Id", image.Id);
  core::ReadField(json, "ParentId", image.ParentId);
  core::ReadField(json, "RepoTags", image.RepoTags);
  core::ReadField(json, "RepoDigests", image.RepoDigests);
  core::ReadField(json, "Created", image.Created);
  core::ReadField(json, "Size", image.Size);
  core::ReadField(json, "Labels", image.Labels);
}

namespace {

using namespace std::chrono_literals;

// The short name and the tag of `named`, an image reference without a digest: a registry host may carry a
// port, so only a colon after the last slash starts the tag. Errors name `reference`.
core::Result<std::pair<std::string, std::string>> nameAndTag(std::string_view named, const std::string& reference) {
  const std::size_t slash = named.rfind('/');
  const std::vector<std::string> parts =
      core::Split(named.substr(slash == std::string_view::npos ? 0 : slash + 1), ':');
  if (parts.size() != 2) {
    return std::unexpected(core::Errorf("failed to get tag from %q: %s", reference, core::Split(named, ':')));
  }
  return std::pair{parts[0], parts[1]};
}

constexpr auto kGetImagesLimit = 60s;
constexpr auto kTagLimit = 5s;
constexpr auto kRemoveListLimit = 5s;
constexpr auto kRemoveLimit = 60s;
// The default public registry: its official images, and any of its images.
constexpr std::string_view kOfficialImagesPrefix = "docker.io/library/";
constexpr std::string_view kPublicRegistryPrefix = "docker.io/";
// References that point at the cloud registry, whose pulls need its credentials.
constexpr std::string_view kCloudRegistryMark = "amazon";

// A reference taken apart: repository name, tag and digest (either may be empty).
struct ReferenceParts {
  std::string name;
  std::string tag;
  std::string digest;
};

ReferenceParts partsOf(std::string_view reference) {
  ReferenceParts parts;
  if (const std::size_t at = reference.find('@'); at != std::string_view::npos) {
    parts.digest = reference.substr(at + 1);
    reference = reference.substr(0, at);
  }
  const std::size_t colon = reference.rfind(':');
  const std::size_t slash = reference.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    parts.tag = reference.substr(colon + 1);
    reference = reference.substr(0, colon);
  }
  parts.name = reference;
  return parts;
}

// Starts one pull; its progress follows in the body.
core::Result<std::unique_ptr<net::BodyReader>> startPull(EngineClient& client, const core::Context& context,
                                                         const std::string& reference, const std::string& auth) {
  const ReferenceParts parts = partsOf(reference);
  EngineRequest request{.method = "POST", .path = "/images/create"};
  request.query.Set("fromImage", parts.name);
  request.query.Set("tag", !parts.digest.empty() ? parts.digest : !parts.tag.empty() ? parts.tag : "latest");
  if (!auth.empty()) request.headers.Set("X-Registry-Auth", auth);
  return client.Open(context, request);
}

}  // namespace

core::Result<void> PullImage(const core::Context& context, const std::string& reference,
                             const PullWatchSettings& watch) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  std::string auth;
  if (reference.find(kCloudRegistryMark) != std::string::npos) {
    auto fetched = GetRegistryAuth(context, reference);
    if (!fetched) return std::unexpected(core::Errorf("failed to get aws auth token: %w", fetched.error()));
    auth = std::move(*fetched);
  }

  std::unique_ptr<net::BodyReader> progress;
  for (int attempt = 1; !progress; ++attempt) {
    logger::Get().Infof("docker pull %s", reference);
    // The limit covers the reading of the progress too, which goes on after the answer's head.
    auto started = startPull(*client, context.WithTimeout(kImagePullLimit), reference, auth);
    if (started) {
      progress = std::move(*started);
    } else {
      logger::Get().Errorf("failed to pull %q: %s", reference, started.error());
      if (attempt == kImagePullAttempts) {
        return std::unexpected(core::Errorf("failed to pull %q: %w", reference, started.error()));
      }
    }
  }

  auto consumed = [&] {
    PullWatch watching(watch.log != nullptr ? *watch.log : logger::Get(), reference, watch.silence_limit);
    return ConsumePullProgress([&progress](std::span<char> buffer) { return progress->Read(buffer); },
                               [&watching](const nlohmann::json& message) { watching.Heard(message); });
  }();
  progress.reset();
  if (!consumed) return std::unexpected(core::Errorf("failed to load %q: %w", reference, consumed.error()));

  auto exists = ImageExist({reference});
  if (!exists)
    return std::unexpected(core::Errorf("failed to check image %q existence: %w", reference, exists.error()));
  if (*exists) {
    logger::Get().Infof("image pulled %s", reference);
    return {};
  }
  return ImagePullWait(context, kImagePullLimit, reference);
}

core::Result<void> PullImages(const core::Context& context, const std::vector<std::string>& references,
                              const PullWatchSettings& watch) {
  std::mutex mutex;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> pulls;
    pulls.reserve(references.size());
    for (const std::string& reference : references) {
      pulls.emplace_back([&context, &reference, &watch, &mutex, &failures] {
        auto pulled = PullImage(context, reference, watch);
        if (pulled) return;
        logger::Get().Errorf("failed to pull %q: %s", reference, pulled.error());
        std::lock_guard lock(mutex);
        failures.push_back(pulled.error().Message());
      });
    }
  }
  if (!failures.empty()) return std::unexpected(core::Errorf("failed to pull images: %s", failures));
  return {};
}

core::Result<void> ImagePullWait(const core::Context& context, std::chrono::milliseconds timeout,
                                 const std::string& reference, std::chrono::milliseconds interval) {
  logger::Get().Infof("wait image pull: %s", reference);
  std::optional<core::Error> failure;
  const core::PollOutcome outcome = core::PollTicks(context, interval, timeout, [&] {
    auto exists = ImageExist({reference});
    if (!exists) failure = core::Errorf("failed to check image %q existence: %w", reference, exists.error());
    return !exists || *exists;
  });
  if (outcome == core::PollOutcome::ContextDone) return std::unexpected(*context.Err());
  if (outcome == core::PollOutcome::LimitReached) {
    return std::unexpected(core::Errorf("failed to wait image %q pulling in %s", reference, timeout));
  }
  if (failure) return std::unexpected(*failure);
  logger::Get().Infof("image pulled %s", reference);
  return {};
}

bool ImageReferenceMatches(std::string_view reference, std::string_view tag) {
  if (reference == tag) return true;
  if (reference.starts_with(kOfficialImagesPrefix) && reference.substr(kOfficialImagesPrefix.size()) == tag) {
    return true;
  }
  return reference.starts_with(kPublicRegistryPrefix) && reference.substr(kPublicRegistryPrefix.size()) == tag;
}

core::Result<bool> ImageExist(const std::vector<std::string>& references) {
  auto images = GetImages();
  if (!images) return std::unexpected(core::Errorf("failed to get images: %w", images.error()));
  return std::ranges::all_of(references, [&images](const std::string& reference) {
    return std::ranges::any_of(*images, [&reference](const ImageSummary& image) {
      return std::ranges::any_of(
          image.RepoTags, [&reference](const std::string& tag) { return ImageReferenceMatches(reference, tag); });
    });
  });
}

core::Result<std::vector<ImageSummary>> GetImages() {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  EngineRequest request{.path = "/images/json"};
  request.query.SetBool("all", true);
  return GetJson<std::vector<ImageSummary>>(*client, core::Context::Background().WithTimeout(kGetImagesLimit), request,
                                            "image list");
}

core::Result<void> TagImage(const std::string& name, const std::string& new_name) {
  auto images = GetImages();
  if (!images) return std::unexpected(images.error());
  const auto found = std::ranges::find_if(*images, [&name](const ImageSummary& image) {
    return std::ranges::find(image.RepoTags, name) != image.RepoTags.end();
  });
  if (found == images->end()) return std::unexpected(core::Errorf("failed to find %q to tag to %q", name, new_name));

  auto tagged = [&]() -> core::Result<void> {
    const ReferenceParts parts = partsOf(new_name);
    if (!parts.digest.empty()) return std::unexpected(core::Error("refusing to create a tag with a digest reference"));
    auto client = EngineClient::FromEnvironment();
    if (!client) return std::unexpected(client.error());
    auto id = PathSegment(found->Id);
    if (!id) return std::unexpected(id.error());
    EngineRequest request{.method = "POST", .path = "/images/" + *id + "/tag"};
    request.query.Set("repo", parts.name).Set("tag", parts.tag.empty() ? "latest" : parts.tag);
    auto sent = client->Send(core::Context::Background().WithTimeout(kTagLimit), request);
    if (!sent) return std::unexpected(sent.error());
    return {};
  }();
  if (!tagged) return std::unexpected(core::Errorf("failed to tag %q to %q: %w", name, new_name, tagged.error()));
  return {};
}

core::Result<void> RemoveImage(const std::string& name) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  auto images = GetJson<std::vector<ImageSummary>>(*client, core::Context::Background().WithTimeout(kRemoveListLimit),
                                                   EngineRequest{.path = "/images/json"}, "image list");
  if (!images) return std::unexpected(images.error());
  const bool present = std::ranges::any_of(*images, [&name](const ImageSummary& image) {
    return image.Id == name || std::ranges::find(image.RepoTags, name) != image.RepoTags.end();
  });
  if (!present) return {};
  logger::Get().Infof("docker image rm %s", name);
  auto path = PathSegment(name, true);
  if (!path) return std::unexpected(path.error());
  EngineRequest request{.method = "DELETE", .path = "/images/" + *path};
  request.query.SetBool("noprune", true);
  auto removed = client->Send(core::Context::Background().WithTimeout(kRemoveLimit), request);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

core::Result<std::string> ImageTag(const std::string& reference) {
  auto name_and_tag = nameAndTag(reference, reference);
  if (!name_and_tag) return std::unexpected(name_and_tag.error());
  return name_and_tag->second;
}

core::Result<std::pair<std::string, std::string>> ImageTrimRepo(const std::string& reference) {
  return nameAndTag(std::string_view(reference).substr(0, reference.find('@')), reference);
}

}  // namespace mivra::docker
