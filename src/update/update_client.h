// How the update documents and the new executable are fetched.
#pragma once

#include "net/http_client.h"

namespace mivra::update {

// HTTPS only (redirect targets too), verified against the system roots: 15 s to connect, 10 s for the
// TLS handshake, no read that stalls for more than 60 s, redirects followed.
net::ClientOptions UpdateClientOptions();

}  // namespace mivra::update
