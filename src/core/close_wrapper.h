// Closing resources when a caller is done with them, logging what fails to close.
#pragma once

#include <concepts>
#include <cstdio>

#include "core/error.h"

namespace mivra::core {

// A resource with a Close() that reports its failure (UniqueFd, connections, response bodies).
template <class T>
concept Closable = requires(T& resource) {
  { resource.Close() } -> std::same_as<Result<void>>;
};

// Closes the descriptor unless it is negative, and sets it to -1.
Result<void> CloseResource(int& fd);
// Closes the stream unless it is null, and sets it to null.
Result<void> CloseResource(std::FILE*& stream);
// Closes the resource.
template <Closable T>
Result<void> CloseResource(T& resource) {
  return resource.Close();
}
// Closes the resource unless the pointer is null.
template <Closable T>
Result<void> CloseResource(T* resource) {
  return resource != nullptr ? resource->Close() : Result<void>{};
}

namespace detail {
// Logs "failed to close output resource: <cause>" at error level.
void logCloseFailure(const Error& error);
}  // namespace detail

// Closes each present resource in order; each failure is logged at error level and the rest still close.
template <class... Resources>
void CloseWrapper(Resources&... resources) {
  (
      [&resources] {
        if (auto closed = CloseResource(resources); !closed) detail::logCloseFailure(closed.error());
      }(),
      ...);
}

}  // namespace mivra::core
