// Where the storage procedures act: the runner of this server's programs, the fixed paths and the waits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"
#include "core/os_release.h"

namespace mivra::cluster {

// The Ceph client the mounts authenticate as.
inline constexpr std::string_view kCephClient = "client.username";

// Poll periods of the storage waits and the device inventory's own limit; tests shorten them.
struct StorageWaits {
  std::chrono::milliseconds inventory_interval{std::chrono::seconds(5)};  // between two device inventories
  std::chrono::milliseconds inventory_limit{std::chrono::seconds(15)};    // until a host shows in the inventory
  std::chrono::milliseconds devices_interval{std::chrono::seconds(30)};   // between two looks at a host's disks
  std::chrono::milliseconds status_interval{std::chrono::seconds(5)};     // between two cluster status reads
  std::chrono::milliseconds unmount_interval{std::chrono::seconds(1)};    // between two unmount tries
  std::chrono::milliseconds mount_interval{std::chrono::seconds(5)};      // between two mount tries
};

// Pulls the maker's mirror of the Ceph image and tags it as the image cephadm deploys.
core::Result<void> pullCephImage(const core::Context& context);

// This server as the storage procedures see it.
struct StorageHost {
  core::CommandRunner* runner = &core::Local();                // starts cephadm, ceph, mount and umount
  std::string ceph_dir = "/etc/ceph";                          // Ceph's configuration and keys
  std::string fstab = "/etc/fstab";                            // file systems mounted at boot
  std::string cephadm = "/root/cephadm";                       // where the cephadm script is kept
  std::string os_release = std::string(core::kOsReleasePath);  // names the distribution
  std::function<core::Result<void>(const core::Context&)> pull_image = pullCephImage;  // the Ceph image in the engine
  StorageWaits waits{};                                                                // poll periods
};

// This server's temporary directory: TMPDIR, or /tmp when that is empty.
std::string TempDirectory();
// The client keyring file in `ceph_dir`.
std::string cephKeyringPath(const StorageHost& host);
// The client secret file in `ceph_dir`, named by the mount options.
std::string cephSecretPath(const StorageHost& host);

}  // namespace mivra::cluster
