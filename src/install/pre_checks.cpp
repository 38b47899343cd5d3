/*
 * Measures the host against what an installation needs and reports every outcome as a
 * PreCheckResult. Each check takes its inputs from the same PreCheckHost, fills in what it
 * measured and what is required, and adds an error with a fix when the host falls short. The
 * helpers above the checks do the reading: program output, a number from a /proc file, or a trial
 * listener on a port. An unreadable user id, OS release or memory figure fails its check, while an
 * unanswered kernel or virtualisation query passes as unknown. RunPreChecks runs the checks in
 * order, and RunAllPreChecks reduces their results to the errors.
 */
#include "install/pre_checks.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <set>

#include "core/context.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/locale.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "install/supported_os.h"

namespace mivra::install {
namespace {

// The virtualisation types systemd-detect-virt may name; "xen" passes only with an HVM product name.
const std::set<std::string, std::less<>> kAcceptedVirtualizations = {"qemu",   "kvm",       "microsoft", "oracle",
                                                                     "vmware", "parallels", "none"};

// The text without the line feeds at its end.
std::string_view withoutTrailingNewlines(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  // The result is a view into the caller's text, so that text must outlive it.
  return text;
}

// The text without the line feeds at either end.
std::string_view withoutNewlines(std::string_view text) {
  while (text.starts_with('\n')) text.remove_prefix(1);
  // Only line feeds go, blanks stay: "\nkvm\n" becomes "kvm".
  return withoutTrailingNewlines(text);
}

// The standard output of a program run without any log line; nothing when it cannot run or fails.
std::optional<std::string> quietOutput(const PreCheckHost& host, core::Command command) {
  // Only the standard output is handed on, so what the program writes to its error stream does not
  // reach a measured value.
  core::CapturedRun run = host.runner.Capture(core::Context::Background(), command);
  // A program that is absent and one that fails look the same to the checks; each check decides
  // whether nothing means pass or fail.
  if (run.error) return std::nullopt;
  return std::move(run.std_out);
}

// The first whitespace-separated number after `key` at the start of a line of `content`.
std::optional<std::uint64_t> numberAfterKey(std::string_view content, std::string_view key) {
  // With the key "Uid:", the line "Uid:\t1000\t1000\t1000\t1000" leaves "1000\t1000..." once the
  // blanks are skipped, and parsing stops at the next tab with 1000.
  for (const std::string& line : core::Split(content, '\n')) {
    if (!line.starts_with(key)) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The first line with the key settles the answer: when no digits follow, or the number exceeds
    // 64 bits, the later lines are not searched.
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The real user id: the first value of the "Uid:" line of the process status file.
core::Result<std::uint64_t> realUserId(const std::string& status_file) {
  // The line lists the real id before the effective one, so a process that merely has root's
  // effective id still yields the id of the user who started it.
  auto content = core::ReadFile(status_file);
  if (!content) return std::unexpected(content.error());
  auto uid = numberAfterKey(*content, "Uid:");
  if (!uid) return std::unexpected(core::Errorf("no user id in %q", status_file));
  return *uid;
}

// The host's total memory in bytes, from the "MemTotal:" line (in kB) of the memory information file.
core::Result<std::uint64_t> totalMemory(const std::string& meminfo) {
  auto content = core::ReadFile(meminfo);
  if (!content) return std::unexpected(content.error());
  auto kilobytes = numberAfterKey(*content, "MemTotal:");
  if (!kilobytes) return std::unexpected(core::Errorf("no total memory in %q", meminfo));
  // The kernel's kB here means 1024 bytes: 4194304 kB gives 4294967296 bytes.
  return *kilobytes * 1024;
}

// The items joined by ", ".
std::string joined(const auto& items) {
  std::string text;
  // The separator goes before each item once the text has content, so {"80", "443"} gives "80,
  // 443" with none at the end. A set is joined in its sorted order.
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The supported systems as "centos 7 to 7.99, ...".
std::string supportedSystems() {
  std::vector<std::string> rows;
  for (const SupportedOs& row : SupportedOsTable()) {
    rows.push_back(core::Sprintf("%s %s to %s", row.OsName, row.MinVersion, row.MaxVersion));
  }
  return joined(rows);
}

// Opens a TCP listener on all addresses at `port` and closes it at once: IPv6 and IPv4 together
// where the host has IPv6, else IPv4 alone.
std::optional<core::Error> listenOnce(const std::string& port) {
  const std::string where = "listen tcp :" + port;
  std::uint16_t number = 0;
  const auto [end, parse_error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be a number that fits 16 bits: "80a" stops before its end, "70000"
  // overflows and an empty text has no digits, so all three are refused before a socket is opened.
  if (parse_error != std::errc() || end != port.data() + port.size()) return core::Error(where + ": unknown port");
  // IPv6 comes first because one such socket can cover both families. IPv4 gets its turn only when
  // the host lacks IPv6; every other outcome returns from the first round.
  for (const int family : {AF_INET6, AF_INET}) {
    // The descriptor closes when this scope ends, on success as well as on error, which frees the
    // port again for the program that will use it.
    const core::UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
      // EAFNOSUPPORT means that the kernel has no IPv6, which is no fault of the port. Any other
      // socket error ends the check.
      if (errno == EAFNOSUPPORT && family == AF_INET6) continue;
      return core::SystemError(where + ": socket", errno);
    }
    // Switches on SO_REUSEADDR, so that old connections still in TIME_WAIT do not make a free port
    // look taken. A program that is listening on the port still causes a conflict.
    const int on = 1;
    // Switches off IPV6_V6ONLY whatever the system default is, so the IPv6 socket also claims the
    // IPv4 addresses and collides with a listener that uses IPv4 alone.
    const int off = 0;
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Large enough for either family's address and zeroed, so the fields not set below, such as
    // the IPv6 flow and scope, are 0.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
      auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
      ipv6->sin6_family = AF_INET6;
      ipv6->sin6_addr = in6addr_any;
      // Ports are stored in network byte order; without htons a little-endian host would turn 80
      // (0x0050) into 20480 (0x5000).
      ipv6->sin6_port = htons(number);
      length = sizeof(sockaddr_in6);
    } else {
      auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
      ipv4->sin_family = AF_INET;
      ipv4->sin_addr.s_addr = htonl(INADDR_ANY);
      ipv4->sin_port = htons(number);
      length = sizeof(sockaddr_in);
    }
    // A port that another program listens on normally fails here with EADDRINUSE. Other refusals
    // count as failures too, such as EACCES for a low port without the privilege to bind it.
    if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      return core::SystemError(where + ": bind", errno);
    }
    // SO_REUSEADDR lets two sockets bind one port while neither listens, so a successful bind
    // alone does not prove that the port can be used.
    if (::listen(socket.Get(), SOMAXCONN) != 0) return core::SystemError(where + ": listen", errno);
    return std::nullopt;
  }
  return core::Error(where + ": no IPv4 or IPv6 sockets");
}

}  // namespace

// Fails in two ways: the id cannot be read, which is reported as "unknown", or it is read and is
// not 0.
PreCheckResult CheckIsRoot(const PreCheckHost& host) {
  PreCheckResult result{.id = "root", .required = "uid 0"};
  auto uid = realUserId(host.status_file);
  if (!uid) {
    result.measured = "unknown";
    result.error = uid.error();
    result.fix = "run the installer as root on a host with a readable " + host.status_file;
    return result;
  }
  result.measured = "uid " + std::to_string(*uid);
  if (*uid != 0) {
    result.error = core::Error(locale::Get().Sprintf("the installer was executed under a non-root user"));
    result.fix = "run the installer as root, for example with sudo";
  }
  return result;
}

PreCheckResult CheckOsSupported(const PreCheckHost& host) {
  PreCheckResult result{.id = "os", .required = supportedSystems()};
  // This list is written by hand while `required` is built from the table, so a row added to the
  // table needs a change here as well.
  const std::string fix = "install on a supported system: CentOS 7 or 8, AlmaLinux 8, Ubuntu 18.04 or 20.04, Debian 10";
  auto release = core::GetOsRelease(host.os_release);
  if (!release) {
    result.measured = "unknown";
    result.error = core::Error(locale::Get().Sprintf("failed to read the OS release version: %s", release.error()));
    result.fix = fix;
    return result;
  }
  result.measured = release->Id + " " + release->VersionId;
  // The ID and the version must fit the same row; a known distribution with a version outside its
  // ranges fails like an unknown one.
  if (!FindSupportedOs(release->Id, release->VersionId)) {
    result.error = core::Error(
        locale::Get().Sprintf("the current OS version is not supported: %q %q", release->Id, release->VersionId));
    result.fix = fix;
  }
  return result;
}

PreCheckResult CheckKernelSupported(const PreCheckHost& host) {
  PreCheckResult result{.id = "kernel", .required = "a kernel release without \"-ovh-\""};
  const auto release = quietOutput(host, {"uname", {"-r"}});
  if (!release) {
    // The error stays unset, so a host whose uname gives no answer passes with this note as its
    // measured value.
    result.measured = "unknown (uname failed)";
    return result;
  }
  result.measured = std::string(withoutTrailingNewlines(*release));
  // The hyphens on both sides are part of the match: "5.4.0-ovh-1" fails, while a release that
  // ends in "-ovh" passes.
  if (release->find("-ovh-") != std::string::npos) {
    result.error = core::Errorf(
        "the OS kernel from the OVH service provider has been detected %q. This kernel is not supported at the moment. "
        "Please change the kernel to the original one or re-setup the server with the original kernel using the OVH "
        "template",
        result.measured);
    result.fix =
        "boot the distribution's own kernel, or re-install the server from the provider's template with the "
        "original kernel";
  }
  return result;
}

// Only the marker's presence counts, its content is not read, so even an empty or damaged
// configuration file blocks a new installation.
PreCheckResult CheckAlreadyInstalled(const PreCheckHost& host) {
  PreCheckResult result{.id = "installed", .required = "no " + host.installation_marker};
  if (!core::PathExists(host.installation_marker)) {
    result.measured = "no " + host.installation_marker;
    return result;
  }
  result.measured = host.installation_marker + " exists";
  result.error = core::Error(locale::Get().Sprintf("%s is already installed at %s", "MIVRA", "/usr/local/mivra"));
  result.fix = "update the existing installation with -update, or remove it with -purge before installing again";
  return result;
}

PreCheckResult CheckVirtualizationSupported(const PreCheckHost& host) {
  // This map only feeds the list of accepted types in the error message; the decision below uses
  // the set itself.
  std::map<std::string, std::string> accepted;
  for (const std::string& type : kAcceptedVirtualizations) accepted[type] = "true";
  PreCheckResult result{.id = "virtualization",
                        .required = "one of " + joined(kAcceptedVirtualizations) + ", or xen with HVM"};
  const auto detected = quietOutput(host, {"systemd-detect-virt", {}});
  // systemd-detect-virt prints "none" but exits with a nonzero status on bare metal, so a physical
  // host can end up here and passes as unknown.
  if (!detected) {
    result.measured = "unknown (systemd-detect-virt failed)";
    return result;
  }
  const std::string type(withoutNewlines(*detected));
  result.measured = type;
  // The match is exact and case-sensitive, which is why the line feeds around the program's output
  // had to go first.
  if (kAcceptedVirtualizations.contains(type)) return result;
  // The name "xen" alone does not tell full virtualisation from paravirtualisation, so the DMI
  // product name decides: "HVM domU" passes. If dmidecode gives nothing, the check fails.
  if (type == "xen") {
    const auto product = quietOutput(host, {"dmidecode", {"-s", "system-product-name"}});
    if (product) result.measured += " (product name " + core::Quote(withoutNewlines(*product)) + ")";
    if (product && product->find("HVM") != std::string::npos) return result;
  }
  result.error = core::Errorf(
      "supported virtualizations are %v, but \"systemd-detect-virt\" detects that this server virtualized by %q which "
      "is not supported",
      accepted, type);
  result.fix = "run the installer on bare metal or on a virtual machine of a supported kind";
  return result;
}

PreCheckResult CheckFreePorts(const PreCheckHost& host) {
  PreCheckResult result{.id = "ports", .required = "TCP " + joined(host.ports) + " free"};
  for (const std::string& port : host.ports) {
    // Ports are tried in list order and the first failure returns: with 80 free and 443 taken, 443
    // is reported and 5671 is not tried. Nothing holds the free ports afterwards.
    if (auto failure = listenOnce(port)) {
      result.measured = "TCP " + port + " taken";
      result.error = core::Errorf("failed to check TCP port %s is free: %w", port, *failure);
      result.fix = "stop the program that listens on TCP port " + port + " (ss -ltnp shows it)";
      return result;
    }
  }
  result.measured = "TCP " + joined(host.ports) + " free";
  return result;
}

PreCheckResult CheckTotalMemory(const PreCheckHost& host) {
  PreCheckResult result{.id = "memory", .required = core::Sprintf("more than %d bytes", kMinimumMemory)};
  const std::string fix = "give the server more than 3 GiB of memory";
  auto total = totalMemory(host.meminfo);
  if (!total) {
    result.measured = "unknown";
    result.error = total.error();
    result.fix = fix;
    return result;
  }
  result.measured = core::Sprintf("%d bytes", *total);
  // The limit itself is too little: a MemTotal of 3145728 kB is exactly 3221225472 bytes and
  // fails, while 3145729 kB passes. The kernel leaves its reserved memory out of MemTotal, so a
  // machine sold with 3 GiB falls short.
  if (*total <= kMinimumMemory) {
    result.error = core::Error(
        locale::Get().Sprintf("total memory %d less than minimum RAM required: %d", *total, kMinimumMemory));
    result.fix = fix;
  }
  return result;
}

PreCheckResult CheckFreeDiskSpace(const PreCheckHost& host) {
  PreCheckResult result{.id = "disk"};
  // This loop only builds the two texts. A path whose free space cannot be read shows as "unknown"
  // here and does not set the error by itself.
  for (const auto& [path, required] : host.disk) {
    const auto available = core::GetAvailableDiskSpaceAt(path);
    // Taken before `measured` grows and used for both texts, so their entries stay in the same
    // order and number.
    const std::string separator = result.measured.empty() ? "" : ", ";
    result.measured += separator + path + (available ? core::Sprintf(" %d bytes free", *available) : " unknown");
    result.required += separator + path + core::Sprintf(" %d bytes free", required);
  }
  // The verdict comes from this one call over all paths, separate from the figures gathered above.
  if (auto checked = core::CheckFreeDiskSpace(host.disk); !checked) {
    result.error = checked.error();
    result.fix = "free or add disk space on the file systems of these paths";
  }
  return result;
}

std::vector<PreCheckResult> RunPreChecks(const PreCheckHost& host) {
  std::vector<PreCheckResult> results;
  // The list works because all the checks share one signature; a new check needs the same one and
  // an entry here. Its place sets its place in the results and in the preflight report.
  for (const auto check : {CheckIsRoot, CheckOsSupported, CheckKernelSupported, CheckAlreadyInstalled,
                           CheckVirtualizationSupported, CheckFreePorts, CheckTotalMemory, CheckFreeDiskSpace}) {
    results.push_back(check(host));
  }
  return results;
}

std::vector<core::Error> RunAllPreChecks(const PreCheckHost& host) {
  std::vector<core::Error> errors;
  // The loop keeps the returned vector alive until it ends, so moving the errors out of its
  // elements is sound; the rest of each result is dropped.
  for (PreCheckResult& result : RunPreChecks(host)) {
    if (result.error) errors.push_back(std::move(*result.error));
  }
  return errors;
}

}  // namespace mivra::install
