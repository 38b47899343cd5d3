#include "cli/cluster_command.h"

#include "cli/command_line.h"

namespace mivra::cli {

void DefineClusterFlags(FlagSet& set, cluster::Flags& flags, const locale::Printer& printer) {
  const auto text = [&printer](std::string_view usage) {
    return std::string(locale::Translate(printer.Lang(), usage));
  };
  set.Text(&flags.init, "init", "", text("provide IP address of current server to init cluster"));
  set.Text(&flags.application_hostname, "application-hostname", "", text("hostname for application"));
  set.Text(&flags.virtual_ip, "virtual-ip", "", text("virtual IP address"));
  set.Boolean(&flags.add_nodes, "add-nodes", false, text("add nodes to the cluster"));
  set.Boolean(&flags.del_nodes, "del-nodes", false, text("delete nodes from the cluster"));
  set.Boolean(&flags.destroy, "destroy", false, text("destroy cluster"));
  set.Text(&flags.private_key, "private-key", "/root/.ssh/id_rsa", text("path to SSH private key"));
  set.Text(&flags.nodes, "nodes", "", text("comma separated list of IP:/dev/disk"));
  set.Boolean(&flags.virtual_ip_set, "virtual-ip-set", false, text("set virtual IP address in the system"));
  set.Text(&flags.virtual_ip_configure, "virtual-ip-configure", "", text("configure virtual IP address in the system"));
  set.Text(&flags.virtual_ip_configure_real_ip, "virtual-ip-configure-real-ip", "",
           text("configure real IP address for virtual IP address"));
  set.Boolean(&flags.check_nodes, "check-nodes", false, text("check nodes connection"));
  set.Boolean(&flags.configure_firewall, "configure-firewall", false, text("configure firewall"));
  set.Boolean(&flags.install, "install", false, text("install required software"));
  set.Boolean(&flags.mount_storage, "mount-storage", false, text("mount storage"));
  set.Text(&flags.mount_storage_name, "mount-storage-name", "", text("mount storage name"));
  set.Text(&flags.mount_storage_ip, "mount-storage-ip", "", text("mount IP address"));
}

core::Result<int> ClusterCommand(const std::vector<std::string>& args, std::ostream& diagnostics,
                                 const cluster::Environment& environment) {
  cluster::Flags flags;
  FlagSet set("cluster");
  DefineClusterFlags(set, flags, locale::Get());
  if (auto status = ParseOrExitStatus(set, args, diagnostics)) return *status;
  if (auto run = cluster::Run(flags, environment); !run) return std::unexpected(run.error());
  return 0;
}

}  // namespace mivra::cli
