/*
 * Builds the shared storage on this server and extends it to joining nodes. cephInitStorage runs
 * once over all the nodes: hosts, disks, file system, client credentials, then one mount per
 * storage. A joining node instead gets this server's Ceph files from copyCephDir, its own
 * ceph.conf from copyCephConf, and its place in the cluster from joinCeph. Ceph commands run here
 * through StorageHost's runner, while files travel over the node's shell. Each step stops at the
 * first error and leaves what was already done in place.
 */
#include "cluster/storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/file_tree.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "core/strings.h"

namespace mivra::cluster {
namespace {

using namespace std::chrono_literals;

// How long the file system may take to become active.
constexpr auto kFsCreateLimit = 300s;
// Where a node reads its Ceph configuration.
constexpr std::string_view kCephConfName = "ceph.conf";
// Storages whose old content stays behind in its "_" directory.
constexpr std::array<std::string_view, 2> kNotCarriedOver = {"iso_images", "influxdb"};

// Runs `command` on this server and writes its output to `path` with mode 0600, as a secret.
core::Result<void> saveOutput(const StorageHost& host, const core::Command& command, const std::string& path) {
  auto output = host.runner->Exec(command);
  if (!output) return std::unexpected(output.error());
  // Registered without the surrounding white space, so the secret is the bare value even though
  // the file keeps the output as it was, final newline included.
  core::RegisterSecret(std::string(core::TrimSpace(*output)));
  return core::WriteFileAtomic(path, 0600, *output, core::ModeRule::Always);
}

// The permission bits of `path` in octal, at least four digits ("0600").
core::Result<std::string> octalMode(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int number = errno;
    return std::unexpected(core::Errorf("lstat %s: %s", path, std::strerror(number)).WithErrno(number));
  }
  std::array<char, 8> digits{};
  // The mask leaves at most four octal digits, so the buffer cannot overflow.
  const auto written =
      std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<unsigned>(status.st_mode & 07777), 8);
  std::string mode(digits.data(), written.ptr);
  // Mode 0644 comes out as "644" and becomes "0644"; 04755 already has four digits and stays
  // "4755".
  if (mode.size() == 3) mode.insert(0, "0");
  return mode;
}

// Copies every file under `directory`, in lexical order, to the same path on the node; sub-directories are
// walked but not created there.
core::Result<void> copyTree(const Node& node, const std::string& directory) {
  // Calls itself for each sub-directory and stops at the first failure, leaving the files already
  // copied on the node. It uses the node's shell without a null check, so the node must be
  // connected.
  auto names = core::ReadDirNames(directory);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string path = directory + "/" + name;
    if (core::IsDir(path)) {
      if (auto copied = copyTree(node, path); !copied) return copied;
      continue;
    }
    auto mode = octalMode(path);
    if (!mode) return std::unexpected(mode.error());
    logger::Get().Infof("[%s] start copy %s to %s mode %s", node.IP, path, path, *mode);
    if (auto copied = node.sshClient->CopyFile(path, path, *mode); !copied) return copied;
  }
  return {};
}

}  // namespace

core::Result<void> cephInitStorage(const std::string& ip, const std::string& name,
                                   const std::map<std::string, std::string>& storage_directories, const Nodes& nodes,
                                   const StorageHost& host) {
  // Hosts go first, because Ceph can only create OSDs on hosts it already manages.
  if (auto added = cephHostAdd(nodes, host); !added) return added;
  if (auto added = cephOSDAdd(nodes, host); !added) return added;
  if (auto created = cephWaitFsCreate(kFsCreateLimit, name, host); !created) return created;
  // Authorizing creates the client with read and write access to the whole file system; the
  // get-key call below needs that client to exist.
  if (auto keyring = saveOutput(host, {"ceph", {"fs", "authorize", name, std::string(kCephClient), "/", "rw"}},
                                cephKeyringPath(host));
      !keyring) {
    return keyring;
  }
  // The mounts in the loop authenticate with this file, so it has to be written before the first
  // of them.
  if (auto secret = saveOutput(host, {"ceph", {"auth", "get-key", std::string(kCephClient)}}, cephSecretPath(host));
      !secret) {
    return secret;
  }
  for (const auto& [storage, directory] : storage_directories) {
    if (auto created = host.runner->Exec({"ceph", {"fs", "subvolume", "create", name, storage}}); !created) {
      return std::unexpected(created.error());
    }
    // A storage at "/data" has its old content at "/data_".
    const std::string old_directory = directory + "_";
    if (auto mounted = mountStorage(name, storage, ip, directory, old_directory, host); !mounted) return mounted;
    if (std::ranges::find(kNotCarriedOver, storage) != kNotCarriedOver.end()) continue;
    logger::Get().Infof("Start copying %q to %q", old_directory, directory);
    // Runs after the mount, so the old content lands on the shared file system and not on the
    // local disk beneath it.
    if (auto copied = core::CopyDirectory(old_directory, directory); !copied) return copied;
    logger::Get().Infof("Copied %q to %q", old_directory, directory);
  }
  return {};
}

core::Result<void> copyCephDir(const Node& node, const StorageHost& host) {
  logger::Get().Infof("[%s] start copy %s", node.IP, host.ceph_dir);
  // Creates the target directory for the copies. Node::Exec also returns an error for an
  // unconnected node, so copyTree is not reached with a null shell.
  if (auto created = node.Exec("mkdir -p " + host.ceph_dir); !created) {
    return std::unexpected(core::Errorf("failed to create %q on %q: %w", host.ceph_dir, node.IP, created.error()));
  }
  if (auto copied = copyTree(node, host.ceph_dir); !copied) {
    return std::unexpected(core::Errorf("failed to copy %q to %q: %w", host.ceph_dir, node.IP, copied.error()));
  }
  logger::Get().Infof("[%s] copied %s", node.IP, host.ceph_dir);
  return {};
}

// Call this after copyCephDir, which creates the directory on the node and would otherwise
// overwrite this ceph.conf with the server's own.
core::Result<void> copyCephConf(const Node& node, const StorageHost& host) {
  auto status = cephGetStatus(host);
  if (!status) return std::unexpected(status.error());
  // Without the cluster's fsid the generated file could not tell the node which cluster it belongs
  // to.
  if (status->fsid.empty()) return std::unexpected(core::Error("ceph status returns empty fsid field"));
  auto conf = cephGenerateConf(status->fsid, {node.IP});
  if (!conf) return std::unexpected(core::Errorf("failed to generate ceph.conf: %w", conf.error()));
  const std::string temporary = TempDirectory() + "/" + std::string(kCephConfName);
  if (auto written = core::WriteFileAtomic(temporary, 0644, *conf, core::ModeRule::Always); !written) {
    return std::unexpected(core::Errorf("failed to generate temporary %s: %w", kCephConfName, written.error()));
  }
  const std::string target = host.ceph_dir + "/" + std::string(kCephConfName);
  logger::Get().Infof("[%s] start copy new %s", node.IP, target);
  // The mode given here decides the permissions on the node, whatever the temporary file has.
  if (auto copied = node.sshClient->CopyFile(temporary, target, "0600"); !copied) {
    return std::unexpected(
        core::Errorf("failed to copy %q to %q on %q: %w", temporary, target, node.IP, copied.error()));
  }
  logger::Get().Infof("[%s] copied", node.IP);
  return {};
}

core::Result<void> joinCeph(const Node& node, const StorageHost& host) {
  // The braces make a one-node list, so joining uses the same host and OSD calls as
  // cephInitStorage.
  if (auto added = cephHostAdd({node}, host); !added) {
    return std::unexpected(core::Errorf("failed to add CEPH host %q: %w", node.IP, added.error()));
  }
  if (auto added = cephOSDAdd({node}, host); !added) {
    return std::unexpected(core::Errorf("failed to add CEPH OSD on %q: %w", node.IP, added.error()));
  }
  return {};
}

}  // namespace mivra::cluster
