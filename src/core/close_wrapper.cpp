#include "core/close_wrapper.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/logger.h"

namespace mivra::core {

Result<void> CloseResource(int& fd) {
  if (fd < 0) return {};
  // Linux frees the descriptor even when close is interrupted, so EINTR is no failure.
  if (::close(std::exchange(fd, -1)) != 0 && errno != EINTR) return std::unexpected(SystemError("close", errno));
  return {};
}

Result<void> CloseResource(std::FILE*& stream) {
  if (stream == nullptr) return {};
  if (std::fclose(std::exchange(stream, nullptr)) != 0) return std::unexpected(SystemError("close", errno));
  return {};
}

namespace detail {

void logCloseFailure(const Error& error) { logger::Get().Errorf("failed to close output resource: %s", error); }

}  // namespace detail

}  // namespace mivra::core
