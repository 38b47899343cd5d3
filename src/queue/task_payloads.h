// The messages of the control plane's tasks and the checks of what they carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::queue {

// A change-hostname task.
struct ChangeHostnamePayload {
  std::int64_t TaskId = 0;
  std::string Hostname;  // the control plane's new hostname
};

// A prepare-update task.
struct PrepareUpdatePayload {
  std::int64_t TaskId = 0;
  std::string Version;       // the version to prepare
  std::string InstallerUrl;  // where the program of that version lies
};

// A run-update task.
struct RunUpdatePayload {
  std::int64_t TaskId = 0;
};

// The payloads read from a message body: a JSON object whose known keys hold values of their type
// (absent or null keys stay empty, others are ignored); otherwise "failed to unmarshal payload <quoted
// body>: <cause>".
core::Result<ChangeHostnamePayload> ReadChangeHostnamePayload(const std::string& body);
core::Result<PrepareUpdatePayload> ReadPrepareUpdatePayload(const std::string& body);
core::Result<RunUpdatePayload> ReadRunUpdatePayload(const std::string& body);

// Whether `hostname` is an IP address or a host name of dot-separated labels of letters, digits and
// inner hyphens, 63 characters a label and 253 in all; the error names the value.
core::Result<void> CheckHostnameSyntax(std::string_view hostname);

// Whether `url` is an https:// address.
bool IsHttpsUrl(std::string_view url);

}  // namespace mivra::queue
