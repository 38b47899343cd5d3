// Host-key trust: keys recorded in an OpenSSH known-hosts file, new hosts recorded on first contact.
#pragma once

#include <libssh2.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::ssh {

// Accepts the session's host key for `host` and `port` when `path` lists it, records it when the host is not
// listed, and refuses it when the host is listed with other keys. Records are appended one at a time.
core::Result<void> CheckHostKey(LIBSSH2_SESSION* session, std::string_view host, int port, const std::string& path);

}  // namespace mivra::ssh
