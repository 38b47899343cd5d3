/*
 * Drives Ceph by running cephadm and ceph commands through the host's runner and reading their
 * JSON answers into records. Adding OSDs is the longest path: wait until the disks are listed,
 * select those not yet owned by this cluster, check all of them, wipe and add them one by one,
 * then wait for health. Waiting is done by polling, and the waits differ in how they treat a
 * failed read: status waits log it and try again, while inventory and device waits stop and return
 * it. No state is kept between calls; each one asks Ceph afresh.
 */
#include "cluster/ceph_orch.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/context.h"
#include "core/go_format.h"
#include "core/logger.h"

namespace mivra::cluster {
namespace {

using namespace std::chrono_literals;

// How long one status read may take.
constexpr auto kStatusTimeLimit = 3s;
// How long a node's disks may take to show up before they are first looked at.
constexpr auto kNodeDevicesLimit = 900s;
// How long a host's disks may take to show up before they are checked.
constexpr auto kHostDevicesLimit = 60s;
// How long the cluster may take to report HEALTH_OK after the OSDs were added.
constexpr auto kHealthLimit = 420s;

// A "ceph" command.
core::Command ceph(std::vector<std::string> args) { return {"ceph", std::move(args)}; }

// The device of `devices` at `path`, if listed.
const device* findDevice(const std::vector<device>& devices, const std::string& path) {
  // The result points into the caller's vector, so it is valid only while that vector lives and is
  // not changed. With duplicate paths the first entry wins.
  auto found = std::ranges::find(devices, path, &device::path);
  return found == devices.end() ? nullptr : &*found;
}

// The JSON text decoded into `target`; the failure names the text.
template <class T>
core::Result<T> decode(const std::string& text) {
  try {
    // Malformed text throws from parse and a value of the wrong type throws from get. Both
    // exceptions derive from nlohmann::json::exception, so the one handler turns either into an
    // error and nothing is thrown to the caller.
    return nlohmann::json::parse(text).get<T>();
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(core::Errorf("failed to decode %q: %w", text, core::Error(failure.what())));
  }
}

// Polls the cluster's status until `satisfied` accepts one; failed reads are logged and polled again.
core::PollOutcome pollStatus(std::chrono::milliseconds limit, const StorageHost& host,
                             const std::function<bool(const cephStatus&)>& satisfied) {
  // Each round's read has its own limit of kStatusTimeLimit, so a hanging ceph command costs one
  // round and not the whole wait. Returning false after a failed read is what keeps the poll
  // going; a cluster that is still starting may not answer yet.
  return core::Poll(core::Context::Background(), host.waits.status_interval, limit, [&] {
    auto status = cephGetStatus(host);
    if (!status) {
      logger::Get().Warnf("%s", status.error());
      return false;
    }
    return satisfied(*status);
  });
}

}  // namespace

core::Result<cephStatus> cephGetStatus(const StorageHost& host) {
  const core::RunOutcome run =
      host.runner->ExecCode(core::Context::Background().WithTimeout(kStatusTimeLimit), ceph({"-f", "json", "-s"}));
  if (run.error) return std::unexpected(*run.error);
  return decode<cephStatus>(run.output);
}

core::Result<void> cephInitCluster(const std::string& ip, const StorageHost& host) {
  // Any status that can be read and decoded counts as an existing cluster, whatever its health.
  // Every failure, including running into the three-second limit, leads on to removal and a new
  // bootstrap.
  if (cephGetStatus(host)) return {};
  if (auto removed = host.runner->Exec({"cephadm", {"rm-cluster", "--fsid", "*", "--force"}}); !removed) {
    return std::unexpected(core::Errorf("failed to remove current ceph cluster: %w", removed.error()));
  }
  auto bootstrapped = host.runner->Exec(
      {"cephadm", {"bootstrap", "--skip-monitoring-stack", "--skip-dashboard", "--allow-overwrite", "--mon-ip", ip}});
  if (!bootstrapped) return std::unexpected(bootstrapped.error());
  return {};
}

core::Result<void> cephHostAdd(const Nodes& nodes, const StorageHost& host) {
  std::vector<cephHost> inventory;
  // The inventory is read once, before the loop, so hosts added below are not in it when later
  // nodes are compared.
  if (auto listed = host.runner->ExecJson(inventory, ceph({"orch", "host", "ls", "-f", "json"})); !listed) {
    return listed;
  }
  for (const Node& node : nodes) {
    bool known = false;
    for (const cephHost& entry : inventory) {
      logger::Get().Infof("%q == %q", entry.addr, node.IP);
      if (entry.addr == node.IP) {
        if (entry.hostname != node.Hostname) {
          return std::unexpected(
              core::Errorf("CEPH already has a host with the same addr %q but different hostname %q, please change "
                           "hostname of the node or remove host from CEPH",
                           entry.addr, entry.hostname));
        }
        known = true;
        // Goes on scanning instead of stopping at the match, so a later entry that uses the same
        // host name with another address is still refused.
        continue;
      }
      logger::Get().Infof("%q == %q", entry.hostname, node.Hostname);
      // Reached only when the addresses differ, so an equal host name already means a conflict.
      if (entry.hostname == node.Hostname) {
        return std::unexpected(
            core::Errorf("CEPH already has a host with the same hostname %q but different addr %q, please change "
                         "hostname of the node or remove host from CEPH",
                         entry.hostname, entry.addr));
      }
    }
    if (known) continue;
    if (auto added = host.runner->Exec(ceph({"orch", "host", "add", node.Hostname, node.IP})); !added) {
      return std::unexpected(added.error());
    }
  }
  return {};
}

core::Result<void> cephOSDAdd(const Nodes& nodes, const StorageHost& host) {
  // All disks must be listed before the selection below, because cephDevicesGetAvailable silently
  // skips a disk that the inventory lacks. Without this wait a slow disk would be left out and no
  // error would say so.
  for (const Node& node : nodes) {
    if (auto listed = cephWaitDevice(kNodeDevicesLimit, node.Hostname, node.Disks, host); !listed) {
      return std::unexpected(listed.error());
    }
  }
  auto available = cephDevicesGetAvailable(nodes, host);
  if (!available) return std::unexpected(available.error());
  // Checks the selected disks of every host before the first one is wiped. Merging this loop with
  // the next would let a bad disk on one host stop the run after disks of another had already been
  // zapped.
  for (const auto& [hostname, disks] : *available) {
    auto devices = cephWaitDevice(kHostDevicesLimit, hostname, disks, host);
    if (!devices) return std::unexpected(devices.error());
    if (auto usable = cephCheckHostDevices(*devices, disks); !usable) return usable;
  }
  for (const auto& [hostname, disks] : *available) {
    for (const std::string& disk : disks) {
      if (auto added = cephAddOSD(hostname, disk, host); !added) return added;
    }
  }
  // Runs even when no disk was selected, so a repeated call on a finished cluster still succeeds
  // only if the cluster reports HEALTH_OK in time.
  return cephWaitStatus(kHealthLimit, "HEALTH_OK", host);
}

core::Result<std::map<std::string, std::vector<std::string>>> cephDevicesGetAvailable(const Nodes& nodes,
                                                                                      const StorageHost& host) {
  // The fsid of the running cluster is what tells its own volumes from foreign ones, so without a
  // status nothing can be selected.
  auto status = cephGetStatus(host);
  if (!status) return std::unexpected(status.error());
  std::map<std::string, std::vector<std::string>> available;
  for (const Node& node : nodes) {
    auto devices = cephGetDevices(node.Hostname, host);
    if (!devices) return std::unexpected(devices.error());
    for (const std::string& disk : node.Disks) {
      const device* listed = findDevice(*devices, disk);
      if (listed == nullptr) continue;
      // With this cluster's fsid A, a disk whose volumes carry {A} is skipped as already in use,
      // while {A, B} or {B} counts as foreign and is selected. any_of is false for an empty list,
      // hence the separate test for a disk without volumes.
      const bool foreign_volume = std::ranges::any_of(
          listed->lvs, [&status](const deviceLVS& volume) { return volume.cluster_fsid != status->fsid; });
      // The map entry is created by the first selected disk, so a host with none is absent from
      // the result and not present with an empty list.
      if (listed->lvs.empty() || foreign_volume) available[node.Hostname].push_back(disk);
    }
  }
  return available;
}

core::Result<std::vector<device>> cephGetDevices(const std::string& hostname, const StorageHost& host) {
  // Declared outside the poll so that, after a timeout, the error can name the hosts seen in the
  // last read.
  std::vector<deviceHost> inventory;
  std::optional<core::Error> failure;
  std::vector<device> devices;
  const core::PollOutcome outcome =
      core::Poll(core::Context::Background(), host.waits.inventory_interval, host.waits.inventory_limit, [&] {
        inventory.clear();
        if (auto listed = host.runner->ExecJson(inventory, ceph({"orch", "device", "ls", "-f", "json", "--refresh"}));
            !listed) {
          failure = listed.error();
          // Returning true ends the poll at once: a failed command is not retried here, unlike a
          // host that is merely absent, which is polled again.
          return true;
        }
        auto found = std::ranges::find(inventory, hostname, &deviceHost::name);
        if (found == inventory.end()) return false;
        devices = found->devices;
        return true;
      });
  // Must be tested before the outcome, because a failed read also ends the poll as Satisfied and
  // would otherwise be returned as an empty device list.
  if (failure) return std::unexpected(*failure);
  if (outcome == core::PollOutcome::Satisfied) return devices;
  std::vector<std::string> listed;
  for (const deviceHost& entry : inventory) listed.push_back(core::Sprintf("%s (%s)", entry.name, entry.addr));
  return std::unexpected(core::Errorf("failed to wait device list for %q in %q", hostname, listed));
}

core::Result<std::vector<device>> cephWaitDevice(std::chrono::milliseconds limit, const std::string& hostname,
                                                 const std::vector<std::string>& disks, const StorageHost& host) {
  std::optional<core::Error> failure;
  std::vector<device> devices;
  // This poll wraps another one: each round calls cephGetDevices, which itself waits up to
  // inventory_limit for the host to appear. If that inner wait fails or times out, the outer one
  // ends too, even with time left in its own limit. An empty disk list is satisfied by the first
  // successful read.
  const core::PollOutcome outcome = core::Poll(core::Context::Background(), host.waits.devices_interval, limit, [&] {
    logger::Get().Infof("Waiting host %q devices %q...", hostname, disks);
    auto listed = cephGetDevices(hostname, host);
    if (!listed) {
      failure = core::Errorf("failed to get %q devices %q: %w", hostname, disks, listed.error());
      return true;
    }
    bool complete = true;
    // Doesn't stop at the first gap, so the log names each disk that is still missing in this
    // round.
    for (const std::string& disk : disks) {
      if (findDevice(*listed, disk) != nullptr) continue;
      logger::Get().Infof("Host %q devices %q: not found", hostname, disk);
      complete = false;
    }
    if (complete) devices = std::move(*listed);
    return complete;
  });
  if (failure) return std::unexpected(*failure);
  if (outcome == core::PollOutcome::Satisfied) return devices;
  return std::unexpected(core::Errorf("failed to wait %q devices %q: %w", hostname, disks,
                                      core::Errorf("not all of them listed in %s", limit)));
}

core::Result<void> cephCheckHostDevices(const std::vector<device>& devices, const std::vector<std::string>& disks) {
  std::vector<std::string> problems;
  for (const std::string& disk : disks) {
    const device* listed = findDevice(devices, disk);
    // Being listed is not enough; Ceph must also mark the device as available. Problems are
    // collected for all disks before failing, so one error covers the whole host.
    if (listed != nullptr && listed->available) continue;
    // An unlisted device and one rejected without reasons share the general hint, since there is
    // no reason to print. The null test must come first because the second operand dereferences
    // the pointer.
    if (listed == nullptr || listed->rejected_reasons.empty()) {
      problems.push_back(core::Sprintf("device %s is not available: check ceph orch device ls --wide --refresh", disk));
    } else {
      problems.push_back(core::Sprintf("device %s can't be used: %s", disk, listed->rejected_reasons));
    }
  }
  if (problems.empty()) return {};
  return std::unexpected(core::Errorf("failed to check devices %s: %s", disks, problems));
}

core::Result<void> cephAddOSD(const std::string& hostname, const std::string& disk, const StorageHost& host) {
  // Destroys what is on the disk, and does so before the add is tried. Callers must have selected
  // and checked the disk beforehand, as cephOSDAdd does; nothing here looks at its content.
  if (auto wiped = host.runner->Exec(ceph({"orch", "device", "zap", hostname, disk, "--force"})); !wiped) {
    return std::unexpected(wiped.error());
  }
  const std::string target = core::Sprintf("%s:%s", hostname, disk);
  const core::RunOutcome run = host.runner->ExecCode(core::Context::Background().WithTimeout(core::kExecTimeLimit),
                                                     ceph({"orch", "daemon", "add", "osd", target}));
  if (run.error) {
    // Treated as success so that repeating the call for an existing OSD doesn't fail.
    if (run.error->Message().find("already created") != std::string::npos) return {};
    return std::unexpected(core::Errorf("failed to add osd %q %q: %w", target, run.output, *run.error));
  }
  // The command can end without an error and still create nothing, so its output has to be read as
  // well. This is why the run goes through ExecCode, which hands back the output.
  if (run.output.find("Created no osd") != std::string::npos) {
    return std::unexpected(core::Errorf("OSD %q was not created", target));
  }
  return {};
}

core::Result<void> cephWaitFsCreate(std::chrono::milliseconds limit, const std::string& name, const StorageHost& host) {
  std::vector<cephFSVolume> volumes;
  if (auto listed = host.runner->ExecJson(volumes, ceph({"fs", "volume", "ls"})); !listed) return listed;
  if (std::ranges::find(volumes, name, &cephFSVolume::name) == volumes.end()) {
    if (auto created = host.runner->Exec(ceph({"fs", "volume", "create", name, "*"})); !created) {
      return std::unexpected(created.error());
    }
  }
  // Also runs for a file system that was already there, so success means it is active and not just
  // that its name is listed.
  return cephWaitFsStatus(limit, name, "up:active", host);
}

core::Result<void> cephWaitStatus(std::chrono::milliseconds limit, const std::string& status, const StorageHost& host) {
  // Holds the health of the last successful read for the timeout message; it stays empty if no
  // read succeeded.
  std::string current;
  const core::PollOutcome outcome = pollStatus(limit, host, [&](const cephStatus& read) {
    current = read.health.status;
    return current == status;
  });
  if (outcome == core::PollOutcome::Satisfied) return {};
  return std::unexpected(core::Errorf("failed to wait ceph status %q in %s current: %s", status, limit, current));
}

core::Result<void> cephWaitFsStatus(std::chrono::milliseconds limit, const std::string& name, const std::string& status,
                                    const StorageHost& host) {
  const core::PollOutcome outcome = pollStatus(limit, host, [&](const cephStatus& read) {
    // Daemons are matched by name prefix: for file system data, a daemon data.host1.x in up:active
    // satisfies the wait. One such daemon is enough, and an empty by_rank never satisfies it.
    const bool up = std::ranges::any_of(read.fsmap.by_rank, [&](const cephStatusFS& daemon) {
      return daemon.name.starts_with(name) && daemon.status == status;
    });
    if (!up) logger::Get().Infof("Waiting for storage up and running...");
    return up;
  });
  if (outcome == core::PollOutcome::Satisfied) return {};
  return std::unexpected(core::Errorf("failed to wait ceph file system %q status %q in %s", name, status, limit));
}

core::Result<std::string> cephGenerateConf(const std::string& fsid, const std::vector<std::string>& ips) {
  std::string mons;
  for (const std::string& ip : ips) {
    if (!mons.empty()) mons += ",";
    mons += core::Sprintf("%s:%s:%s/0,%s:%s:%s/0", "v2", ip, "3300", "v1", ip, "6789");
  }
  return core::Sprintf("[global]\n        fsid = %s\n        mon_host = [%s]\n", fsid, mons);
}

}  // namespace mivra::cluster
