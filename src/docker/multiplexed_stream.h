// The engine's multiplexed output stream: frames of an 8-byte header (stream id, three zero
// bytes, big-endian payload length) and the payload, split into standard output and error.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::docker {

// Splits a multiplexed stream handed over in pieces of any size.
class Demultiplexer {
 public:
  // Takes the next bytes of the stream; fails on an unknown stream id or an error frame of the engine.
  core::Result<void> Write(std::string_view bytes);
  // Ends the stream; a frame cut short is an error.
  [[nodiscard]] core::Result<void> Close() const;

  // Everything written to standard output (and standard input echoes) so far.
  [[nodiscard]] const std::string& StdOut() const { return stdout_; }
  // Everything written to standard error so far.
  [[nodiscard]] const std::string& StdErr() const { return stderr_; }

 private:
  static constexpr std::size_t kHeaderSize = 8;

  std::array<unsigned char, kHeaderSize> header_{};
  std::size_t header_filled_ = 0;  // header bytes of the current frame received
  std::size_t payload_left_ = 0;   // payload bytes of the current frame still to come
  unsigned char stream_ = 0;       // stream id of the current frame
  std::string system_error_;       // payload of an engine error frame being received
  std::string stdout_;
  std::string stderr_;
  std::optional<core::Error> error_;  // the failure that ended the stream
};

}  // namespace mivra::docker
