// The cluster's software on one server: IPVS tools, the Ceph image and the cephadm-installed Ceph tooling.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cluster/storage_host.h"
#include "core/context.h"
#include "core/error.h"

namespace mivra::cluster {

// Installs one distribution's share of the cluster's software.
using InstallFunc = std::function<core::Result<void>(const core::Context&, const StorageHost&)>;

// A supported distribution: its os-release ID, inclusive version bounds and installer.
struct installer {
  std::string OsName;
  std::string MinVersion;
  std::string MaxVersion;
  cluster::InstallFunc InstallFunc;
};

// Installs the cluster's software for the distribution of this server.
core::Result<void> install(const core::Context& context, const StorageHost& host = {});
// The first supported row for the OS name whose bounds enclose the version.
core::Result<installer> getInstaller(std::string_view os_name, std::string_view os_version);

// ipvsadm with yum, then the Ceph tooling.
core::Result<void> installOnCentOs7(const core::Context& context, const StorageHost& host);
// ipvsadm with dnf, then the Ceph tooling.
core::Result<void> installOnCentOs8(const core::Context& context, const StorageHost& host);
// Ceph's release key, ipvsadm with apt-get, then the Ceph tooling.
core::Result<void> installOnDebLike(const core::Context& context, const StorageHost& host);
// Pulls and tags the Ceph image, fetches and verifies the cephadm script, then installs the Ceph tooling with it.
core::Result<void> installCeph(const core::Context& context, const StorageHost& host);

// Downloads the cephadm script to `path` and keeps it only when its SHA-256 digest is `expected_sha256`
// (lower-case hex); a mismatch, or no expected digest at all, removes the file and fails.
core::Result<void> fetchCephadm(const core::Context& context, const std::string& url, std::string_view expected_sha256,
                                const std::string& path);

}  // namespace mivra::cluster
