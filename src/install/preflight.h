// The check-only mode: the pre-checks plus the Docker engine and DNS facts an installation needs,
// reported as text or JSON without changing anything on the host.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "install/pre_checks.h"
#include "net/dns.h"

namespace mivra::install {

// Where the check-only mode reads its facts; the defaults are this machine's.
struct PreflightHost {
  PreCheckHost checks{};                  // the pre-checks' facts
  std::string hostname{};                 // the name the installation would use
  net::ResolverSources resolvers{};       // the host's resolver configuration
  net::DnsOptions dns{};                  // how each resolver is asked
  std::chrono::seconds dns_limit{10};     // longest time the hostname's resolution may take
  std::chrono::seconds docker_limit{10};  // longest time the engine may take to answer
};

// Every check of the check-only mode in its fixed order.
struct PreflightReport {
  std::vector<PreCheckResult> checks;

  // Whether every check passed.
  [[nodiscard]] bool Ok() const;
};

// The engine named by DOCKER_HOST (or the default socket) must answer, unless there is no socket at all.
PreCheckResult CheckDockerEngine(const PreflightHost& host);
// The hostname must resolve through the remote resolvers; an IP address passes as it is.
PreCheckResult CheckHostnameResolves(const PreflightHost& host);

// The pre-checks, then the engine and the hostname checks.
PreflightReport RunPreflight(const PreflightHost& host);
// One line per check ("ok"/"FAIL", id, measured, required), the error and fix under a failure, then the verdict.
std::string RenderPreflightText(const PreflightReport& report);
// {"checks":[{"id","ok","measured","required","message","fix"}],"ok":bool} on one line.
std::string RenderPreflightJson(const PreflightReport& report);
// 0 when every check passed, 1 otherwise.
int PreflightExitStatus(const PreflightReport& report);

}  // namespace mivra::install
