// A server for the cluster procedures without engine, Ceph or firewall: a fake network of nodes, a
// configuration file in a scratch directory, and recording stand-ins for the swarm and the storage.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cluster/services.h"
#include "config/config_file.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "unit/cluster/fake_nodes.h"

namespace mivra::testing {

// An unencrypted private key the SSH library reads.
inline constexpr std::string_view kClusterKey =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIEKhSnAJrKSqAl1pHm+1RbLpauUB0cthkRFZJxVFRW0ooAoGCCqGSM49\n"
    "AwEHoUQDQgAEhSYKjlRFK/GcffgH30kaMxhSTEFY7MC6AYoKBirOVR8+uvCmiQs+\n"
    "hrF/sk11IvYS3qfPDrZvAQNVdTOpY9RFJg==\n"
    "-----END EC PRIVATE KEY-----\n";

// This server: what it did to its swarm and storage, in order, as one line each.
class FakeServer {
 public:
  FakeServer() {
    std::filesystem::create_directories(dir_ / "tmp");
    WriteFile(key_path, std::string(kClusterKey));
    WriteFile(hosts_path, "127.0.0.1 localhost\n");
    WriteFile(program_path, "the installer's bytes");
    config::Config config = config::GetDefaults();
    config.App.ConfigDir = dir_ / "config";
    config.App.ConfigFile = config_path;
    config.App.BinDir = dir_ / "bin";
    config.Docker.StackFilePath = dir_ / "stack.yml";
    std::filesystem::create_directories(config.App.ConfigDir);
    if (auto saved = config::SaveConfig(config); !saved) ADD_FAILURE() << saved.error().Message();
  }

  // The procedures' view of this server.
  cluster::Services Services() {
    cluster::Services services;
    services.connector = {.dial = network.Dialer(), .hosts_file = hosts_path};
    services.firewalld.command_path = dir_ / "no-firewall-cmd";
    services.installed_config = config_path;
    services.load_config = [path = config_path] { return config::ReadConfig(path); };
    services.executable = [path = program_path]() -> core::Result<std::string> { return path; };
    services.temp_dir = dir_ / "tmp";
    services.pause_after_copy = std::chrono::milliseconds(0);
    services.swarm = {
        .is_swarm_mode = [this] { return in_swarm; },
        .leave = [this] { return record("swarm leave"); },
        .init = [this](const std::string& ip) { return record("swarm init " + ip); },
        .join_tokens = [this]() -> core::Result<docker::JoinTokens> {
          (void)record("swarm join-tokens");
          return docker::JoinTokens{.Worker = "SWMTKN-1-worker", .Manager = std::string(kManagerToken)};
        },
        .nodes = [this]() -> core::Result<std::vector<docker::SwarmNode>> {
          (void)record("swarm nodes");
          if (swarm_nodes_error) return std::unexpected(core::Error(*swarm_nodes_error));
          return swarm_nodes;
        },
        .remove_node = [this](const docker::SwarmNode& node,
                              bool force) { return record("swarm remove " + node.ID + (force ? " force" : "")); },
        .remove_stack = [this](const std::string& name) { return record("stack rm " + name); },
        .deploy_stack = [this](const std::string& name,
                               const std::string& file) { return record("stack deploy " + name + " " + file); },
    };
    services.storage = {
        .install = [this](const core::Context&) { return record("install"); },
        .ceph_init_cluster = [this](const std::string& ip) { return record("ceph init cluster " + ip); },
        .ceph_init_storage =
            [this](const std::string& ip, const std::string&, const std::map<std::string, std::string>& storage,
                   const cluster::Nodes& nodes) {
              return record(
                  core::Sprintf("ceph init storage %s %d storages %s", ip, storage.size(), cluster::String(nodes)));
            },
        .copy_ceph_dir = [this](const cluster::Node& node) { return record("copy ceph dir " + node.IP); },
        .copy_ceph_conf = [this](const cluster::Node& node) { return record("copy ceph conf " + node.IP); },
        .join_ceph = [this](const cluster::Node& node) { return record("join ceph " + node.IP); },
        .virtual_ip_set = [this] { return record("virtual ip set"); },
        .virtual_ip_service_create = [this](const config::Config&) { return record("virtual ip unit"); },
    };
    return services;
  }

  // What this server did so far.
  std::vector<std::string> Done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // The configuration as saved now.
  config::Config Saved() const { return *config::ReadConfig(config_path); }

  static constexpr std::string_view kManagerToken = "SWMTKN-1-managersecret";

  ScratchDir dir_;
  std::string key_path = dir_ / "id_rsa";
  std::string hosts_path = dir_ / "hosts";
  std::string program_path = dir_ / "installer";
  std::string config_path = dir_ / "config/config.yml";
  FakeNetwork network;
  bool in_swarm = true;
  std::vector<docker::SwarmNode> swarm_nodes;
  std::optional<std::string> swarm_nodes_error;

 private:
  core::Result<void> record(const std::string& line) {
    std::lock_guard lock(mutex_);
    done_.push_back(line);
    return {};
  }

  std::mutex mutex_;
  std::vector<std::string> done_;
};

}  // namespace mivra::testing
