// Mounting the file system's subvolumes with the kernel client and recording them in fstab.
#pragma once

#include <chrono>
#include <string>

#include "cluster/storage_host.h"
#include "core/error.h"

namespace mivra::cluster {

// Mounts the subvolume `storage` over `directory`, whose earlier content moves aside to `old_directory`
// unless that exists already.
core::Result<void> mountStorage(const std::string& name, const std::string& storage, const std::string& ip,
                                const std::string& directory, const std::string& old_directory,
                                const StorageHost& host = {});
// Tries to mount until it succeeds or the directory is found mounted; timed-out tries are repeated.
core::Result<void> waitMount(std::chrono::milliseconds limit, const std::string& name, const std::string& subvolume,
                             const std::string& ip, const std::string& directory, const StorageHost& host = {});
// Mounts the subvolume through the monitor at `ip` and records the mount in fstab.
core::Result<void> mount(const std::string& name, const std::string& subvolume, const std::string& ip,
                         const std::string& directory, const StorageHost& host = {});
// Adds the mount's fstab line unless a line already holds it; the file is replaced whole.
core::Result<void> writeToFstab(const std::string& source, const std::string& directory, const std::string& options,
                                const StorageHost& host = {});
// Tries to unmount until it succeeds or the limit passes.
core::Result<void> waitUnmount(std::chrono::milliseconds limit, const std::string& directory,
                               const StorageHost& host = {});
// Unmounts by force; a directory that is not mounted is success.
core::Result<void> unmount(const std::string& directory, const StorageHost& host = {});

}  // namespace mivra::cluster
