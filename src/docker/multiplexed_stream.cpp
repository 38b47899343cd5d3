#include "docker/multiplexed_stream.h"

#include <algorithm>

#include "core/go_format.h"

namespace mivra::docker {
namespace {

// Stream ids of the frame header.
constexpr unsigned char kStdin = 0;
constexpr unsigned char kStdout = 1;
constexpr unsigned char kStderr = 2;
constexpr unsigned char kSystemError = 3;

}  // namespace

core::Result<void> Demultiplexer::Write(std::string_view bytes) {
  if (error_) return std::unexpected(*error_);
  while (!bytes.empty()) {
    if (header_filled_ < kHeaderSize) {
      const std::size_t taken = std::min(kHeaderSize - header_filled_, bytes.size());
      std::copy_n(bytes.begin(), taken, header_.begin() + static_cast<std::ptrdiff_t>(header_filled_));
      header_filled_ += taken;
      bytes.remove_prefix(taken);
      if (header_filled_ < kHeaderSize) break;
      stream_ = header_[0];
      if (stream_ != kStdin && stream_ != kStdout && stream_ != kStderr && stream_ != kSystemError) {
        error_ = core::Errorf("unrecognized input header: %d", stream_);
        return std::unexpected(*error_);
      }
      payload_left_ = (std::size_t{header_[4]} << 24) | (std::size_t{header_[5]} << 16) |
                      (std::size_t{header_[6]} << 8) | std::size_t{header_[7]};
    }
    const std::size_t taken = std::min(payload_left_, bytes.size());
    const std::string_view payload = bytes.substr(0, taken);
    switch (stream_) {
      case kStderr:
        stderr_ += payload;
        break;
      case kSystemError:
        system_error_ += payload;
        break;
      default:
        stdout_ += payload;
    }
    payload_left_ -= taken;
    bytes.remove_prefix(taken);
    if (payload_left_ > 0) break;
    header_filled_ = 0;
    if (stream_ == kSystemError) {
      error_ = core::Errorf("error from daemon in stream: %s", system_error_);
      return std::unexpected(*error_);
    }
  }
  return {};
}

core::Result<void> Demultiplexer::Close() const {
  if (error_) return std::unexpected(*error_);
  if (header_filled_ > 0 && header_filled_ < kHeaderSize) {
    return std::unexpected(core::Errorf("unexpected end of output stream: frame header cut after %d of %d bytes",
                                        header_filled_, kHeaderSize));
  }
  if (payload_left_ > 0) {
    return std::unexpected(core::Errorf("unexpected end of output stream: %d bytes of a frame missing", payload_left_));
  }
  return {};
}

}  // namespace mivra::docker
