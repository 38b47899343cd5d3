/*
 * Splits a crash-report DSN with plain string searches and joins the parts again into the address
 * and the authentication header of a report. ParseDsn stops at the first part that does not fit,
 * so a Dsn it returns has a known scheme, a key, a host and an all-digit project. The two methods
 * of Dsn rely on that and check nothing themselves.
 */
#include "telemetry/dsn.h"

#include <algorithm>
#include <cctype>

namespace mivra::telemetry {
namespace {

std::unexpected<core::Error> invalid(std::string_view reason) {
  return std::unexpected(core::Error("invalid crash-report DSN: " + std::string(reason)));
}

bool isNumber(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::string Dsn::EnvelopeUrl() const { return scheme + "://" + host + path + "/api/" + project + "/envelope/"; }

std::string Dsn::AuthHeader(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
}

core::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  dsn.text = text;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid("no scheme");
  dsn.scheme = text.substr(0, scheme_end);
  if (dsn.scheme != "https" && dsn.scheme != "http") return invalid("the scheme must be https or http");
  const std::string_view rest = text.substr(scheme_end + 3);

  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Without this "/42/" would yield an empty project; a lone "/" is kept and fails the number
  // check below.
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // The key ends at the first colon or this '@', whichever comes first: in "k@h:90" the colon
  // belongs to the port, so the key is "k".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return invalid("no public key");
  // A secret key after a colon belongs to an old form of the DSN and is not sent.
  dsn.public_key = authority.substr(0, std::min(authority.find(':'), at));
  dsn.host = authority.substr(at + 1);
  if (dsn.public_key.empty()) return invalid("no public key");
  if (dsn.host.empty()) return invalid("no host");
  if (path.find_first_of("?#") != std::string_view::npos) return invalid("a query or fragment is not allowed");

  // "/p/42" splits into path "/p" and project "42"; "/42" leaves the path empty.
  const std::size_t last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos) return invalid("no project number");
  dsn.project = path.substr(last_slash + 1);
  dsn.path = path.substr(0, last_slash);
  if (!isNumber(dsn.project)) return invalid("the project must be a number");
  return dsn;
}

}  // namespace mivra::telemetry
