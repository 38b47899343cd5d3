#include "cli/command_line.h"

#include <array>
#include <ostream>
#include <utility>

#include "core/settings.h"

namespace mivra::cli {
namespace {

// The mode table: the first row whose condition holds.
Mode modeFromFlags(const DefaultFlags& flags) {
  if (flags.letsencrypt) return Mode::Letsencrypt;
  if (flags.self_signed) return Mode::SelfSigned;
  if (flags.revert) return Mode::Revert;
  if (flags.dry_run) return Mode::DryRun;
  if (flags.new_rsa_keys) return Mode::NewRsaKeys;
  if (flags.version) return Mode::Version;
  if (flags.update) return Mode::Update;
  if (!flags.apply_config.empty()) return Mode::ApplyConfig;
  if (flags.run_update_service) return Mode::RunUpdateService;
  if (flags.purge) return Mode::Purge;
  if (flags.reconfigure) return Mode::Reconfigure;
  if (!flags.make_example_config.empty()) return Mode::MakeExampleConfig;
  if (flags.preflight) return Mode::Preflight;
  return Mode::Install;
}

}  // namespace

std::optional<int> ParseOrExitStatus(FlagSet& set, const std::vector<std::string>& args, std::ostream& diagnostics) {
  const FlagParse parse = set.Parse(args);
  switch (parse.outcome) {
    case FlagParse::Outcome::Parsed:
      return std::nullopt;
    case FlagParse::Outcome::HelpRequested:
      set.PrintUsage(diagnostics);
      return 0;
    case FlagParse::Outcome::Failed:
      break;
  }
  diagnostics << parse.error << '\n';
  set.PrintUsage(diagnostics);
  return 2;
}

CommandLine::CommandLine(std::string program, const std::string& hostname, const locale::Printer& printer)
    : default_set(std::move(program)),
      letsencrypt_set("letsencrypt"),
      self_signed_set("self-signed"),
      new_rsa_keys_set("new-rsa-keys"),
      update_set("update"),
      revert_set("revert") {
  const auto text = [&printer](std::string_view usage) {
    return std::string(locale::Translate(printer.Lang(), usage));
  };
  FlagSet& d = default_set;
  d.Text(&flags.admin_email, "admin-email", "", text("the administrator email"));
  d.Text(&flags.hostname, "hostname", hostname, text("the hostname or IP address that will be used by the system"));
  d.Boolean(&flags.accept_eula, "accept-eula", false,
            text("accepts the End-User License Agreement: " + settings::EulaUrl()));
  d.Text(&flags.make_example_config, "make-example-config", "",
         text("creates the installation config example in path"));
  d.Text(&flags.install_by, "install-by", "", text("the path to the installation config"));
  d.Text(&flags.install_version, "install-version", "",
         text("the specific version to install. WARNING! Installer version and version you are going to install "
              "have to match!"));
  d.Boolean(&flags.update, "update", false,
            text("checks for services updates, updates the services, and then restarts them"));
  d.Boolean(&flags.run_update_service, "run-update-service", false, text("run update service"));
  d.Boolean(&flags.purge, "purge", false, text("deletes all the product data"));
  d.Boolean(&flags.reconfigure, "reconfigure", false,
            text("reconfigures the existed installation and then restarts all services"));
  d.Boolean(&flags.version, "version", false, text("shows the installer version"));
  d.Boolean(&flags.letsencrypt, "letsencrypt", false, text("issues an SSL/TLS certificate from Let's Encrypt"));
  d.Boolean(&flags.self_signed, "self-signed", false, text("generates a self-signed SSL/TLS certificate"));
  d.Boolean(&flags.new_rsa_keys, "new-rsa-keys", false, text("generates an RSA key pair"));
  d.Boolean(&flags.revert, "revert", false, text("revert update"));
  d.Boolean(&flags.dry_run, "dry-run", false, text("dry run update"));
  d.Boolean(&flags.quiet, "quiet", false, text("suppress logging output"));
  d.Boolean(&flags.update_installer, "update-installer", true, text("perform installer update from update channel"));
  d.Text(&flags.format, "format", "text", text("output format"));
  d.Text(&flags.post_config, "post-config", "", text("path to config for post install configuration"));
  d.Text(&flags.apply_config, "apply-config", "",
         text("path to config for applying configuration on existent installation"));
  d.Boolean(&flags.preflight, "preflight", false, text("runs the installation pre-checks and reports every result"));

  FlagSet& l = letsencrypt_set;
  l.Text(&letsencrypt.server_url, "server-url", settings::AcmeDirectory(),
         text("the URL of the Let's Encrypt server directory"));
  l.Text(&letsencrypt.email, "email", "", text("the email for the Let's Encrypt registration (required)"));
  l.Boolean(&letsencrypt.check_renew, "check-renew", false,
            text("checks if the SSL/TLS certificate renewal is required before issuing a new certificate"));
  l.Text(&letsencrypt.domain, "domain", "", text("the domain name to issue an SSL/TLS certificate (required)"));
  l.Text(&letsencrypt.out_cert, "out-cert", "", text("the path to store an SSL/TLS certificate file (required)"));
  l.Text(&letsencrypt.out_priv, "out-priv", "", text("the path to a private key file (required)"));
  l.Integer(&letsencrypt.tls_port, "tls-port", 443, text("the port number for the TLS challenge"));
  l.Integer(&letsencrypt.http_port, "http-port", 80, text("the port number for the HTTP challenge"));

  self_signed_set.Text(&self_signed.out_cert, "out-cert", "",
                       text("the path to store an SSL/TLS certificate file (required)"));
  self_signed_set.Text(&self_signed.out_priv, "out-priv", "", text("the path to a private key file (required)"));

  new_rsa_keys_set.Text(&new_rsa_keys.out_pub, "out-pub", "", text("the path to a public key file (required)"));
  new_rsa_keys_set.Text(&new_rsa_keys.out_priv, "out-priv", "", text("the path to a private key file (required)"));

  update_set.Text(&update.to, "to", "", text("update to which version"));
  revert_set.Text(&revert.to, "to", "", text("to which version revert (required)"));
}

Selection SelectMode(CommandLine& line, const std::vector<std::string>& args, std::ostream& diagnostics) {
  const std::string first = args.empty() ? "" : args.front();
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (first == "mivra") return Selection{Mode::Mivra, rest, std::nullopt};
  if (first == "cluster") return Selection{Mode::Cluster, rest, std::nullopt};

  // A named set replaces the default set only when its word comes first.
  const std::array<std::pair<FlagSet*, bool*>, 5> named_sets = {{
      {&line.revert_set, &line.flags.revert},
      {&line.update_set, &line.flags.update},
      {&line.letsencrypt_set, &line.flags.letsencrypt},
      {&line.self_signed_set, &line.flags.self_signed},
      {&line.new_rsa_keys_set, &line.flags.new_rsa_keys},
  }};
  for (const auto& [set, mode_flag] : named_sets) {
    if (first == "-" + set->Name()) {
      if (auto status = ParseOrExitStatus(*set, rest, diagnostics)) return Selection{Mode::Install, {}, status};
      *mode_flag = true;
      return Selection{modeFromFlags(line.flags), {}, std::nullopt};
    }
  }
  if (auto status = ParseOrExitStatus(line.default_set, args, diagnostics)) {
    return Selection{Mode::Install, {}, status};
  }
  return Selection{modeFromFlags(line.flags), {}, std::nullopt};
}

}  // namespace mivra::cli
