// The identifier of this server in the analytics: a random UUID kept in a file that later runs reuse.
#pragma once

#include <string>
#include <string_view>

namespace mivra::telemetry {

// The file that keeps the identifier.
inline constexpr std::string_view kDeviceIdFile = "/tmp/device_uuid";
// The identifier used when no random bytes can be had; it is never written.
inline constexpr std::string_view kNilDeviceId = "00000000-0000-0000-0000-000000000000";

// The content of `file` when it is a regular file of this user that can be read; otherwise a new random
// (version 4) UUID, written to `file` (36 characters, no line feed, mode 0644) unless that file belongs to
// another user. Symbolic links are never followed; a write failure is logged as a warning.
std::string GetDeviceID(const std::string& file = std::string(kDeviceIdFile));

}  // namespace mivra::telemetry
