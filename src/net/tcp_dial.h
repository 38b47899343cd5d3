// Plain TCP connections with a time-out, reporting failures as "dial tcp <address>: ...".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

namespace mivra::net {

// A host and a port taken from "<host>:<port>" or "[<IPv6>]:<port>".
struct HostPort {
  std::string host;
  int port = 0;
};

// Splits `address` into its host and its port (1 to 65535).
core::Result<HostPort> SplitHostPort(std::string_view address);
// A connected TCP socket to `address`, given up after `timeout`; the socket is left non-blocking.
// Failures carry the errno: "dial tcp <address>: connect: connection refused", "... i/o timeout".
core::Result<core::UniqueFd> DialTcp(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace mivra::net
