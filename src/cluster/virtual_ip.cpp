#include "cluster/virtual_ip.h"

#include <filesystem>

#include "core/go_format.h"
#include "core/logger.h"
#include "host/systemctl.h"

namespace mivra::cluster {
namespace {

// The words that follow the program's path in the unit's command line.
constexpr std::string_view kSetCommand = " cluster -virtual-ip-set";

// The unit file's format: description, command line, log directory twice.
constexpr std::string_view kUnitFormat =
    "[Unit]\nDescription=%s\nAfter=network.target\nRequires=network.target\n\n[Service]\nUser=root\nGroup=root\n"
    "ExecStart=%s\nExecStartPre=/bin/mkdir -p %s\nExecStartPre=/bin/chmod 640 %s\n\n[Install]\n"
    "WantedBy=multi-user.target\n";

// Runs `command`, keeping only whether and why it failed.
core::Result<void> run(core::CommandRunner& runner, const core::Command& command) {
  auto output = runner.Exec(command);
  if (!output) return std::unexpected(output.error());
  return {};
}

}  // namespace

core::Result<void> virtualIPSet(const VirtualIPHost& host) {
  auto config = host.load_config();
  if (!config) return std::unexpected(config.error());
  const config::ClusterConfig& cluster = config->Cluster;
  if (cluster.VirtualIP.empty()) {
    logger::Get().Infof("virtual IP is not set in config file. Exit");
    return {};
  }
  const std::vector<std::string> ports = {std::to_string(config->Web.UiPortHttps),
                                          std::to_string(config->Ampq.AmpqPort)};
  if (auto set = ipvsadmSet(*host.runner, cluster.VirtualIP, cluster.RealIP, ports); !set) {
    return std::unexpected(core::Errorf("failed to set virtual IP %q: %w", cluster.VirtualIP, set.error()));
  }
  return {};
}

core::Result<void> ipvsadmSet(core::CommandRunner& runner, const std::string& virtual_ip, const std::string& real_ip,
                              const std::vector<std::string>& ports) {
  if (auto added = run(runner, {"ip", {"addr", "add", virtual_ip, "dev", "lo"}});
      !added && added.error().Message().find("File exists") == std::string::npos) {
    return added;
  }
  if (auto cleared = run(runner, {"ipvsadm", {"-C"}}); !cleared) return cleared;
  for (const std::string& port : ports) {
    const std::string service = core::Sprintf("%s:%s", virtual_ip, port);
    if (auto added = run(runner, {"ipvsadm", {"-A", "-t", service, "-s", "rr"}}); !added) return added;
    if (auto added = run(runner, {"ipvsadm", {"-a", "-t", service, "-r", real_ip, "-m"}}); !added) return added;
  }
  return {};
}

core::Result<void> virtualIPConfigure(const std::string& virtual_ip, const std::string& real_ip,
                                      const VirtualIPHost& host) {
  if (virtual_ip.empty()) return std::unexpected(core::Error("virtual IP is empty or was not specified"));
  if (real_ip.empty()) return std::unexpected(core::Error("real IP is empty or was not specified"));
  auto config = host.load_config();
  if (!config) return std::unexpected(config.error());
  config->Cluster.VirtualIP = virtual_ip;
  config->Cluster.RealIP = real_ip;
  if (auto created = virtualIPServiceCreate(*config, host); !created) return created;
  return config::SaveConfig(*config);
}

core::Result<void> virtualIPServiceCreate(const config::Config& config, const VirtualIPHost& host) {
  const std::string program = (std::filesystem::path(config.App.BinDir) / "installer").lexically_normal().string();
  const std::string content = virtualIPGetUnitContent(program + std::string(kSetCommand), config.Storage.LogFiles);
  if (auto written = host::UnitCreate(kVirtualIPUnit, content, host.unit_directory); !written) return written;
  return host::SystemCtlEnable(*host.runner, {std::string(kVirtualIPUnit)});
}

std::string virtualIPGetUnitContent(std::string_view command_line, std::string_view log_directory) {
  return core::Sprintf(kUnitFormat, "MIVRA cluster service", command_line, log_directory, log_directory);
}

}  // namespace mivra::cluster
