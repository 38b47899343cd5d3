/*
 * Installs what a cluster server needs by matching its os-release data against a table of
 * supported distributions and calling the matching row's function. Each such function installs the
 * IPVS package with its own package manager and then joins the common path in installCeph. There
 * the image is pulled, the cephadm script is downloaded and checked against a digest, and only
 * then is the script run to set up the repository and packages. Each step returns at the first
 * error, and earlier steps are not undone.
 */
#include "cluster/ceph_install.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/dotted_version.h"
#include "core/file_tree.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/locale.h"
#include "core/os_release.h"
#include "core/settings.h"
#include "docker/aws_sigv4.h"
#include "docker/images.h"
#include "host/apt.h"
#include "host/yum.h"
#include "net/http_get.h"

namespace mivra::cluster {
namespace {

// The Ceph release whose tooling is installed.
constexpr std::string_view kCephRelease = "octopus";
// The package that holds the IPVS tools.
constexpr std::string_view kIpvsPackage = "ipvsadm";

// The supported distributions in their fixed order.
std::array<installer, 5> supportedOs() {
  // The upper bounds stand in for whole release lines: Ubuntu 18.04 lies between 18.00 and 18.05,
  // while 18.10 falls outside and is unsupported.
  return {installer{"centos", "7", "7.99", installOnCentOs7}, installer{"centos", "8", "8.99", installOnCentOs8},
          installer{"ubuntu", "18.00", "18.05", installOnDebLike},
          installer{"ubuntu", "20.00", "20.05", installOnDebLike},
          installer{"debian", "10.00", "10.99", installOnDebLike}};
}

// Whether `version` lies within the inclusive bounds.
bool within(std::string_view version, std::string_view min, std::string_view max) {
  const auto above_min = core::CompareDottedVersions(version, min);
  const auto below_max = core::CompareDottedVersions(version, max);
  // A version that cannot be compared counts as outside the bounds, so it ends as an unsupported
  // system rather than as a separate error.
  return above_min && below_max && *above_min >= 0 && *below_max <= 0;
}

// Runs the cephadm script with `args` under the context; errors are returned unchanged.
core::Result<void> cephadm(const core::Context& context, const StorageHost& host, std::vector<std::string> args) {
  // Starts the script by its path, so fetchCephadm must have stored it there and installCeph must
  // have made it executable.
  const core::RunOutcome run = host.runner->ExecCode(context, {host.cephadm, std::move(args)});
  if (run.error) return std::unexpected(*run.error);
  return {};
}

}  // namespace

core::Result<void> pullCephImage(const core::Context& context) {
  const std::string mirror = settings::CephMirrorRegistry() + "/mivra/ceph/ceph:v15";
  auto pulled = docker::PullImage(context, mirror);
  // The image comes from the mirror and is then given the name it has under the other registry. A
  // failed tag is reported with the same "failed to pull" text.
  if (pulled) pulled = docker::TagImage(mirror, settings::CephImageRegistry() + "/ceph/ceph:v15");
  if (!pulled) return std::unexpected(core::Errorf("failed to pull %q: %w", mirror, pulled.error()));
  return {};
}

core::Result<void> install(const core::Context& context, const StorageHost& host) {
  auto release = core::GetOsRelease(host.os_release);
  if (!release) return std::unexpected(core::Errorf("failed to get OS release: %w", release.error()));
  // Both the ID and the version must match a row; otherwise nothing has been installed yet when
  // this returns.
  auto row = getInstaller(release->Id, release->VersionId);
  if (!row) return std::unexpected(core::Errorf("failed to get installer: %w", row.error()));
  return row->InstallFunc(context, host);
}

core::Result<installer> getInstaller(std::string_view os_name, std::string_view os_version) {
  for (installer& row : supportedOs()) {
    // A name can have several rows, so a version mismatch moves on: "centos" with 8.4 exceeds 7.99
    // in the first row and matches the second. Moving out of the row is fine because the loop owns
    // the temporary array.
    if (row.OsName == os_name && within(os_version, row.MinVersion, row.MaxVersion)) return std::move(row);
  }
  return std::unexpected(
      core::Error(locale::Get().Sprintf("the current OS version is not supported: %q %q", os_name, os_version)));
}

core::Result<void> installOnCentOs7(const core::Context& context, const StorageHost& host) {
  if (auto installed = host::YumInstall(*host.runner, context, {std::string(kIpvsPackage)}); !installed) {
    return installed;
  }
  return installCeph(context, host);
}

core::Result<void> installOnCentOs8(const core::Context& context, const StorageHost& host) {
  if (auto installed = host::DnfInstall(*host.runner, context, {std::string(kIpvsPackage)}); !installed) {
    return installed;
  }
  return installCeph(context, host);
}

core::Result<void> installOnDebLike(const core::Context& context, const StorageHost& host) {
  // The release key is added before any package work, and a failure here stops the installation.
  if (auto added = host::AptKeyAdd(*host.runner, context, settings::CephReleaseKeyUrl()); !added) return added;
  host::AptHost apt;
  // Gives apt the same os-release source that install used to pick the row, so both judge the same
  // system.
  apt.os_release = host.os_release;
  if (auto installed = host::AptInstall(*host.runner, context, {std::string(kIpvsPackage)}, apt); !installed) {
    return installed;
  }
  return installCeph(context, host);
}

core::Result<void> installCeph(const core::Context& context, const StorageHost& host) {
  if (auto pulled = host.pull_image(context); !pulled) return pulled;
  if (auto fetched = fetchCephadm(context, settings::CephadmUrl(), settings::CephadmSha256(), host.cephadm); !fetched) {
    return fetched;
  }
  // Execute permission is granted only after the digest has matched; without it the script could
  // not be started by its path below.
  if (::chmod(host.cephadm.c_str(), 0755) != 0) {
    // Saved at once, because building the message may call functions that overwrite errno.
    const int number = errno;
    return std::unexpected(core::Errorf("failed to set permssions 0755 on %q: %w", host.cephadm,
                                        core::Errorf("chmod %s: %s", host.cephadm, std::strerror(number))));
  }
  // The repository has to be registered first, since the install commands below take their
  // packages from the configured repositories.
  if (auto added = cephadm(context, host, {"add-repo", "--release", std::string(kCephRelease)}); !added) return added;
  if (auto installed = cephadm(context, host, {"install"}); !installed) return installed;
  if (auto created = core::CreateIfNotExists(host.ceph_dir, 0755); !created) return created;
  // The first install call sets up cephadm itself; this one adds the ceph command line tools,
  // which mounting later needs for its getpath call.
  if (auto binaries = cephadm(context, host, {"install", "ceph-common"}); !binaries) {
    return std::unexpected(core::Errorf("failed to install CEPH binaries: %w", binaries.error()));
  }
  return {};
}

core::Result<void> fetchCephadm(const core::Context& context, const std::string& url, std::string_view expected_sha256,
                                const std::string& path) {
  if (auto downloaded = net::DownloadFile(context, url, path); !downloaded) {
    return std::unexpected(core::Errorf("failed to download %q: %w", url, downloaded.error()));
  }
  // The digest is taken from the file read back from disk, so it covers the bytes that will be run
  // and not just those received.
  auto content = core::ReadFile(path);
  core::Result<std::string> digest = content ? docker::HexSha256(*content) : std::unexpected(content.error());
  // The only way to success. Whatever else happened, a read error, a missing expected digest or a
  // mismatch, the file is removed before the cause is reported.
  if (digest && !expected_sha256.empty() && *digest == expected_sha256) return {};
  (void)core::Remove(path);
  // The causes are told apart in this order because the last message dereferences the digest,
  // which exists only once this check has passed.
  if (!digest) return std::unexpected(core::Errorf("failed to verify %q: %w", path, digest.error()));
  if (expected_sha256.empty()) {
    return std::unexpected(
        core::Errorf("refusing to run %q downloaded from %q: no SHA-256 digest is configured for it", path, url));
  }
  return std::unexpected(core::Errorf("refusing to run %q downloaded from %q: its SHA-256 digest is %s, expected %s",
                                      path, url, *digest, expected_sha256));
}

}  // namespace mivra::cluster
