/*
 * Builds the options afresh on each call, so a caller may change its own copy without altering the
 * limits others get.
 */
#include "update/update_client.h"

namespace mivra::update {

using namespace std::chrono_literals;

net::ClientOptions UpdateClientOptions() {
  return net::ClientOptions{.connect_timeout = 15s,
                            .tls_handshake_timeout = 10s,
                            .read_timeout = 60s,
                            .follow_redirects = true,
                            .https_only = true};
}

}  // namespace mivra::update
