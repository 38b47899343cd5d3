// Credentials for pulling from the cloud image registry: the region of a reference, the registry
// token, and the engine's authorisation text with its process-wide hourly cache.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace mivra::docker {

// A cached authorisation text that empties itself at every full hour after the cache was made.
class RegistryAuthCache {
 public:
  using Now = std::function<core::Clock::time_point()>;
  // A cache whose hours are counted on `now` from this moment.
  explicit RegistryAuthCache(Now now = [] { return core::Clock::now(); });

  // The text stored in the current hour; empty when there is none.
  [[nodiscard]] std::string Load() const;
  // Keeps `auth` until the current hour ends; the last store wins.
  void Store(std::string auth);

 private:
  [[nodiscard]] std::int64_t hour() const;

  Now now_;
  core::Clock::time_point start_;
  mutable std::mutex mutex_;
  std::string auth_;
  std::int64_t stored_hour_ = -1;
};

// The Base64 authorisation text for pulling `reference`, from the process-wide cache (emptied every
// hour since program start) or from a new registry token asked for under `context`.
core::Result<std::string> GetRegistryAuth(const core::Context& context, const std::string& reference);
// The same under `context`, with `cache` in place of the process-wide one.
core::Result<std::string> GetRegistryAuth(const core::Context& context, const std::string& reference,
                                          RegistryAuthCache& cache);
// A new Base64 token from the registry token service of the region named in `reference`.
core::Result<std::string> GetEcrAuthToken(const core::Context& context, const std::string& reference);
// The first name of the region table that occurs in `text`.
core::Result<std::string> GetAwsRegionFromString(const std::string& text);

}  // namespace mivra::docker
