// How the program looks host names up through the C library: only the hosts file and DNS, and
// failures told as what happened to the lookup.
#pragma once

#include <string_view>

#include "core/error.h"

namespace mivra::net {

// Makes every later host name lookup of the process use only the hosts file and DNS, whatever
// /etc/nsswitch.conf names, so that no name service library of the host is loaded into the
// process. Call it at start-up, before any thread starts.
void UseBuiltInHostLookups();

// The error of a getaddrinfo call for `host` that returned `status`, with `error_number` the errno
// it left: "lookup <host>: no such host", "... i/o timeout" or "... server misbehaving".
core::Error HostLookupError(std::string_view host, int status, int error_number);

}  // namespace mivra::net
