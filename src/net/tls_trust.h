// Which TLS servers the program trusts: the system's root certificates, wherever the
// distribution keeps them, and optionally one pinned server certificate.
#pragma once

#include <openssl/ssl.h>

#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace mivra::net {

// CA bundle files in search order; the first that exists is read.
const std::vector<std::string>& DefaultCaBundleFiles();
// Certificate directories read after the bundle.
const std::vector<std::string>& DefaultCaDirectories();

// The files the roots are read from.
struct TrustLocations {
  std::string file;                      // the CA bundle; empty when none exists
  std::vector<std::string> directories;  // existing directories, every file in them read as PEM

  bool operator==(const TrustLocations&) const = default;
};

// The first existing file of `files` and the existing ones of `directories`; SSL_CERT_FILE replaces
// `files` and SSL_CERT_DIR (colon-separated) replaces `directories` when set.
TrustLocations FindTrustLocations(std::span<const std::string> files = DefaultCaBundleFiles(),
                                  std::span<const std::string> directories = DefaultCaDirectories());

// Whether `host` is a numeric IPv4 or IPv6 address rather than a name.
bool IsIpAddress(const std::string& host);

// Makes `ctx` accept only a server whose chain verifies against the system roots and whose
// certificate names `host` (a DNS name or an IP address).
core::Result<void> TrustSystemRoots(SSL_CTX* ctx, const std::string& host);
// As TrustSystemRoots, and also accepts a server whose certificate is byte for byte the first
// certificate of the PEM file `pinned_file`. Sets SSL_VERIFY_PEER on `ctx`, which must stay set.
core::Result<void> TrustSystemRootsOrPinned(SSL_CTX* ctx, const std::string& host, const std::string& pinned_file);

}  // namespace mivra::net
