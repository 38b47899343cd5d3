// The program's six flag sets, their values, and the choice of one mode from them.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_set.h"
#include "core/locale.h"

namespace mivra::cli {

// Values of the default flag set.
struct DefaultFlags {
  std::string admin_email;
  std::string hostname;
  bool accept_eula = false;
  std::string make_example_config;
  std::string install_by;
  std::string install_version;
  bool update = false;
  bool run_update_service = false;
  bool purge = false;
  bool reconfigure = false;
  bool version = false;
  bool letsencrypt = false;
  bool self_signed = false;
  bool new_rsa_keys = false;
  bool revert = false;
  bool dry_run = false;
  bool quiet = false;
  bool update_installer = true;
  std::string format;
  std::string post_config;
  std::string apply_config;
  bool preflight = false;
};

// Values of the letsencrypt set.
struct LetsencryptFlags {
  std::string server_url;
  std::string email;
  bool check_renew = false;
  std::string domain;
  std::string out_cert;
  std::string out_priv;
  int tls_port = 443;
  int http_port = 80;
};

// Values of the self-signed set.
struct SelfSignedFlags {
  std::string out_cert;
  std::string out_priv;
};

// Values of the new-rsa-keys set.
struct NewRsaKeysFlags {
  std::string out_pub;
  std::string out_priv;
};

// Values of the update and revert sets.
struct TargetVersionFlags {
  std::string to;
};

// What one invocation asks for, tested in this order.
enum class Mode {
  Mivra,              // the product-word sub-command
  Cluster,            // the cluster sub-command
  Letsencrypt,        // issue a certificate from the ACME service
  SelfSigned,         // generate a self-signed pair
  Revert,             // revert the stack to an earlier version
  DryRun,             // dry run of a stack update
  NewRsaKeys,         // generate an RSA key pair
  Version,            // print the build information
  Update,             // update the stack
  ApplyConfig,        // provision an existing installation
  RunUpdateService,   // the long-running update service
  Purge,              // remove the installation
  Reconfigure,        // reconfigure the installation
  MakeExampleConfig,  // write an example configuration
  Preflight,          // run the installation pre-checks and report every result
  Install,            // install (the mode when no other is chosen)
};

// Every flag set with the values it binds; usage texts come from the catalogue.
class CommandLine {
 public:
  // Registers all six sets; `program` names the default set, `hostname` is its hostname default.
  CommandLine(std::string program, const std::string& hostname, const locale::Printer& printer);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  DefaultFlags flags;
  LetsencryptFlags letsencrypt;
  SelfSignedFlags self_signed;
  NewRsaKeysFlags new_rsa_keys;
  TargetVersionFlags update;
  TargetVersionFlags revert;

  FlagSet default_set;
  FlagSet letsencrypt_set;
  FlagSet self_signed_set;
  FlagSet new_rsa_keys_set;
  FlagSet update_set;
  FlagSet revert_set;
};

// The chosen mode and the arguments a sub-command reads, or the exit status when
// parsing ended the run (0 after -h, 2 after a bad flag).
struct Selection {
  Mode mode = Mode::Install;
  std::vector<std::string> subcommand_args;
  std::optional<int> exit_status;
};

// Parses `args` with `set`: nothing when parsed; 0 after -h, 2 after a bad flag, with the error line
// and the set's usage listing written to `diagnostics`.
std::optional<int> ParseOrExitStatus(FlagSet& set, const std::vector<std::string>& args, std::ostream& diagnostics);

// Parses `args` (without the program name) into `line` and picks the mode; parse
// errors and usage listings are written to `diagnostics`.
Selection SelectMode(CommandLine& line, const std::vector<std::string>& args, std::ostream& diagnostics);

}  // namespace mivra::cli
