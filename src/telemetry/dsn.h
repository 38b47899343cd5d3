// The crash-report project address (DSN): where reports go and the key they are sent with.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::telemetry {

// A parsed DSN of the form <scheme>://<public key>@<host>[:<port>][/<path>]/<project>.
struct Dsn {
  std::string text;        // the DSN as given
  std::string scheme;      // "https" or "http"
  std::string public_key;  // the project's public key
  std::string host;        // host name or address, with the port when given
  std::string path;        // the path before the project, "" or "/prefix"
  std::string project;     // the project number

  // The address reports are posted to: <scheme>://<host><path>/api/<project>/envelope/.
  [[nodiscard]] std::string EnvelopeUrl() const;
  // The value of the X-Sentry-Auth header for a client named `client` (name/version).
  [[nodiscard]] std::string AuthHeader(std::string_view client) const;
};

// Parses a DSN; the error never repeats the DSN, which may carry a secret key.
core::Result<Dsn> ParseDsn(std::string_view text);

}  // namespace mivra::telemetry
