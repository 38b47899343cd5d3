/*
 * Builds the check-only report and turns it into text, JSON or an exit status. RunPreflight takes
 * the results of the pre-checks, then appends the Docker engine and hostname checks, which give
 * the same kind of result. The renderers and the exit status only read the finished report, and
 * each derives its verdict from whether the checks carry an error, so the three agree. The engine
 * and the resolvers are asked under time limits from PreflightHost.
 */
#include "install/preflight.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/go_format.h"
#include "core/settings.h"
#include "docker/engine_client.h"
#include "net/tls_trust.h"

namespace mivra::install {
namespace {

// Width of the status column of the text report.
constexpr std::size_t kStatusWidth = 6;
// Width of the identifier column of the text report.
constexpr std::size_t kIdWidth = 16;
// Width of the measured column of the text report.
constexpr std::size_t kMeasuredWidth = 40;

// `text` followed by blanks up to `width`, and at least one.
std::string padded(std::string text, std::size_t width) {
  // The comparison comes before the subtraction because the sizes are unsigned and would wrap
  // around for a long text. "ok" at width 6 gets 4 blanks; a text of 40 or more characters at
  // width 40 gets one, so the columns never run together.
  text.append(std::max<std::size_t>(width > text.size() ? width - text.size() : 0, 1), ' ');
  return text;
}

// Whether `address` is a unix socket path that does not exist: no engine is installed there yet.
bool noEngineSocket(const std::string& address) {
  // An address that does not parse, or one that is not a unix socket, yields false, so the engine
  // is asked and its error reaches the user.
  auto engine = docker::ParseDockerHost(address);
  struct stat info {};
  // Only ENOENT counts as absent. Other failures, such as a directory that may not be searched,
  // and a dangling symbolic link, which lstat still finds, lead to the engine being asked. errno
  // is valid here because it is read right after the failed lstat.
  return engine && engine->kind == docker::EngineHost::Kind::Unix && ::lstat(engine->address.c_str(), &info) != 0 &&
         errno == ENOENT;
}

// The version the engine of the environment gives on /version, asked within `limit`.
core::Result<std::string> engineVersion(std::chrono::seconds limit) {
  auto client = docker::EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  auto version = client->SendJson(core::Context::Background().WithTimeout(limit), {.path = "/version"});
  if (!version) return std::unexpected(version.error());
  // find is called only on an object; any other JSON value takes the end iterator and is treated
  // like a missing field.
  const auto named = version->is_object() ? version->find("Version") : version->end();
  // An engine that answers without a usable version is still running, so this is a value and not
  // an error; the report then reads "Docker of unknown version at ...".
  if (named == version->end() || !named->is_string()) return "of unknown version";
  return named->get<std::string>();
}

}  // namespace

bool PreflightReport::Ok() const {
  // A report without checks counts as passed, as all_of is true for an empty list.
  return std::ranges::all_of(checks, [](const PreCheckResult& check) { return check.Ok(); });
}

PreCheckResult CheckDockerEngine(const PreflightHost& host) {
  const std::string address = docker::DockerHostFromEnvironment();
  PreCheckResult result{.id = "docker", .required = "no engine yet, or an engine answering at " + address};
  // Must come before the version request: on a host without Docker that request would fail,
  // although the installation brings the engine itself.
  if (noEngineSocket(address)) {
    result.measured = "no engine at " + address + " (the installation installs Docker)";
    return result;
  }
  auto version = engineVersion(host.docker_limit);
  if (!version) {
    result.measured = "no answer at " + address;
    result.error = version.error();
    result.fix = "start the Docker engine (systemctl start docker), or point DOCKER_HOST at a running one";
    return result;
  }
  result.measured = "Docker " + *version + " at " + address;
  return result;
}

PreCheckResult CheckHostnameResolves(const PreflightHost& host) {
  PreCheckResult result{.id = "dns",
                        .required = "an IPv4 address from the public resolver " + settings::PublicResolver() +
                                    " or another remote resolver"};
  // Without a name there is nothing to ask the resolvers, so this failure has its own fix, the
  // -hostname option.
  if (host.hostname.empty()) {
    result.measured = "no hostname";
    result.error = core::Error("no hostname to resolve");
    result.fix = "give the hostname of the installation with -hostname";
    return result;
  }
  // An IP address needs no DNS record, so it passes without a query.
  if (net::IsIpAddress(host.hostname)) {
    result.measured = host.hostname + " is an IP address";
    return result;
  }
  auto addresses = net::DnsResolveRemote(core::Context::Background().WithTimeout(host.dns_limit), host.hostname,
                                         host.resolvers, host.dns);
  if (!addresses) {
    result.measured = host.hostname + " does not resolve";
    result.error = addresses.error();
    result.fix = "create a DNS A record for " + host.hostname + " that points at this server";
    return result;
  }
  // The addresses are shown but not compared with this server's own, so the reader of the report
  // has to judge whether they point here.
  result.measured = core::Sprintf("%s resolves to %s", host.hostname, *addresses);
  return result;
}

PreflightReport RunPreflight(const PreflightHost& host) {
  // The pre-checks fill the list first; the two appends then make ten results in a fixed order.
  PreflightReport report{RunPreChecks(host.checks)};
  report.checks.push_back(CheckDockerEngine(host));
  report.checks.push_back(CheckHostnameResolves(host));
  return report;
}

std::string RenderPreflightText(const PreflightReport& report) {
  std::string text;
  std::size_t failed = 0;
  for (const PreCheckResult& check : report.checks) {
    // A passed check gives one line such as "ok", 4 blanks, "root", 12 blanks, then "measured: uid
    // 0" filled up to 40 characters and "required: uid 0".
    text += padded(check.Ok() ? "ok" : "FAIL", kStatusWidth) + padded(check.id, kIdWidth) +
            padded("measured: " + check.measured, kMeasuredWidth) + "required: " + check.required + "\n";
    // Past this line the check has failed, so its error is set and can be dereferenced below.
    if (check.Ok()) continue;
    ++failed;
    // As wide as the status column, so the error and the fix start under the check's id.
    const std::string indent(kStatusWidth, ' ');
    text += indent + "error: " + check.error->Message() + "\n";
    text += indent + "fix: " + check.fix + "\n";
  }
  if (failed == 0) return text + "preflight passed\n";
  return text + core::Sprintf("preflight failed: %d of %d checks failed\n", failed, report.checks.size());
}

std::string RenderPreflightJson(const PreflightReport& report) {
  // The ordered type writes keys in the order given here; the default JSON type would sort them by
  // name.
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const PreCheckResult& check : report.checks) {
    // Each entry has all six keys whatever the outcome, so a reader of the JSON need not test for
    // them; "message" is empty for a passed check.
    checks.push_back({{"id", check.id},
                      {"ok", check.Ok()},
                      {"measured", check.measured},
                      {"required", check.required},
                      {"message", check.Ok() ? "" : check.error->Message()},
                      {"fix", check.fix}});
  }
  const nlohmann::ordered_json document = {{"checks", std::move(checks)}, {"ok", report.Ok()}};
  // The indent of -1 keeps the document on one line. Measured values can hold any bytes a host
  // program printed, and with the replace handler invalid UTF-8 becomes a replacement character
  // where the default would throw.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int PreflightExitStatus(const PreflightReport& report) { return report.Ok() ? 0 : 1; }

}  // namespace mivra::install
