// The host checks a new installation must pass before it starts, each with what it measured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/disk_space.h"
#include "core/error.h"
#include "core/exec.h"
#include "core/os_release.h"

namespace mivra::install {

// The saved configuration whose presence means the host already has an installation.
inline constexpr std::string_view kInstallationMarker = "/usr/local/mivra/config/config.yml";
// Total memory, in bytes, that the host must exceed (3 GiB).
inline constexpr std::uint64_t kMinimumMemory = 3221225472;

// Where the checks read the host's facts; the defaults are this machine's.
struct PreCheckHost {
  core::CommandRunner& runner = core::Local();                         // runs uname, systemd-detect-virt, dmidecode
  std::string status_file = "/proc/self/status";                       // its "Uid:" line starts with the real user id
  std::string os_release = std::string(core::kOsReleasePath);          // the distribution's ID and VERSION_ID
  std::string installation_marker = std::string(kInstallationMarker);  // present on an installed host
  std::string meminfo = "/proc/meminfo";                               // its "MemTotal:" line, in kB
  std::vector<std::string> ports = {"80", "443", "5671"};              // TCP ports that must be free, in order
  core::DiskRequirements disk = {{"/", 524288000}, {"/var/lib/docker", 2147483648}};  // bytes free per path
};

// One check's outcome: what it measured, what it requires, and for a failure the error and a fix.
struct PreCheckResult {
  std::string id{};                    // stable name: "root", "os", "kernel", ...
  std::string measured{};              // what the host has
  std::string required{};              // what the installation needs
  std::optional<core::Error> error{};  // the failure shown to the user; none when the check passed
  std::string fix{};                   // how to make a failed check pass; empty when it passed

  // Whether the check passed.
  [[nodiscard]] bool Ok() const { return !error.has_value(); }
};

// The real user id must be 0.
PreCheckResult CheckIsRoot(const PreCheckHost& host);
// The distribution and its version must be in the supported-OS table.
PreCheckResult CheckOsSupported(const PreCheckHost& host);
// The kernel must not be the hosting provider OVH's own; passes when uname cannot run.
PreCheckResult CheckKernelSupported(const PreCheckHost& host);
// The host must not have an installation already.
PreCheckResult CheckAlreadyInstalled(const PreCheckHost& host);
// The virtualisation must be an accepted one; passes when systemd-detect-virt cannot tell.
PreCheckResult CheckVirtualizationSupported(const PreCheckHost& host);
// Every port must be free for a TCP listener on all addresses; the first taken one ends the check.
PreCheckResult CheckFreePorts(const PreCheckHost& host);
// The total memory must exceed kMinimumMemory.
PreCheckResult CheckTotalMemory(const PreCheckHost& host);
// Every path's file system (its nearest existing directory's) must have the required space free.
PreCheckResult CheckFreeDiskSpace(const PreCheckHost& host);

// Every check in its fixed order, each run whatever the others gave.
std::vector<PreCheckResult> RunPreChecks(const PreCheckHost& host = {});
// The errors of RunPreChecks, in order; empty when the host passed them all.
std::vector<core::Error> RunAllPreChecks(const PreCheckHost& host = {});

}  // namespace mivra::install
