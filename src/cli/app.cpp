#include "cli/app.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "cert/acme_client.h"
#include "cert/renew.h"
#include "cert/self_signed.h"
#include "cli/command_line.h"
#include "cli/mivra_command.h"
#include "config/config_file.h"
#include "core/build_info.h"
#include "core/context.h"
#include "core/go_format.h"
#include "core/locale.h"
#include "core/logger.h"
#include "core/rsa_keys.h"
#include "install/installer.h"
#include "provision/post_config.h"

namespace mivra::cli {
namespace {

// The host name for the hostname default; a failure is logged and leaves it empty.
std::string osHostname() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    logger::Get().Warnf("failed to get os hostname: %s", core::SystemError("gethostname", errno));
    return "";
  }
  return name.data();
}

// Provisions an existing installation from the file at `path`; failures end the process.
void applyConfig(const std::string& path) {
  auto post_config = provision::ReadPostInstallConfig(path);
  if (!post_config) logger::Get().Fatalf("failed to read config for applying configuration: %s", post_config.error());
  if (auto valid = post_config->Validate(); !valid) {
    logger::Get().Fatalf("failed to validate config for applying configuration: %s", valid.error());
  }
  post_config->Apply = true;
  if (auto applied = post_config->Run(core::Context::Background()); !applied) {
    logger::Get().Fatalf("failed to applying configuration: %s", applied.error());
  }
}

// Applies -quiet and -format to the program logger.
void applyOutputOptions(const DefaultFlags& flags) {
  if (flags.quiet) logger::Get().SetOutputToFile();
  if (flags.format == "json") logger::Get().SetFormat(logger::Format::Json);
}

// Issues a certificate from the ACME service; every outcome ends with status 0.
int runLetsencrypt(const CommandLine& line) {
  const LetsencryptFlags& flags = line.letsencrypt;
  if (flags.email.empty() || flags.out_cert.empty() || flags.out_priv.empty() || flags.domain.empty()) {
    logger::Get().Warnf("one of required parameters is empty: email:'%s' out-cert:'%s' out-priv:'%s' domain:'%s'",
                        flags.email, flags.out_cert, flags.out_priv, flags.domain);
    line.letsencrypt_set.PrintUsage(std::cerr);
    return 0;
  }
  if (flags.check_renew) {
    const cert::RenewDecision decision = cert::IsNeedRenew(flags.out_cert, flags.domain);
    if (decision.Err) {
      logger::Get().Warnf("failed to check certificate before renew: %s", *decision.Err);
      logger::Get().Report(core::Sprintf("failed to check certificate before renew: %w", *decision.Err));
    }
    if (!decision.Renew) return 0;
  }
  // The ACME client logs through the program logger.
  const cert::AcmeClient client{.Email = flags.email,
                                .ServerURL = flags.server_url,
                                .UseHttp01 = true,
                                .UseTlsAlpn01 = false,
                                .PortForHttp01 = flags.http_port,
                                .PortForTlsAlpn01 = flags.tls_port,
                                .OutCertPath = flags.out_cert,
                                .OutPrivPath = flags.out_priv,
                                .Domains = {flags.domain}};
  if (auto issued = client.IssueCertificate(core::Context::Background()); !issued) {
    logger::Get().Errorf("failed to issue letsencrypt certificate: %s", issued.error());
  }
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  CommandLine line(argc > 0 ? argv[0] : "installer", osHostname(), locale::Get());

  const Selection selection = SelectMode(line, args, std::cerr);
  if (selection.exit_status) return *selection.exit_status;
  // The sub-commands ignore -quiet and -format; -version writes no log line and must not create the log.
  const bool logs = selection.mode != Mode::Mivra && selection.mode != Mode::Cluster && selection.mode != Mode::Version;
  if (logs) applyOutputOptions(line.flags);

  switch (selection.mode) {
    case Mode::Letsencrypt:
      return runLetsencrypt(line);
    case Mode::SelfSigned:
      if (auto made = cert::NewSelfSigned(line.self_signed.out_cert, line.self_signed.out_priv); !made) {
        logger::Get().Fatalf("failed to self-signed: %s", made.error());
      }
      return 0;
    case Mode::Mivra: {
      auto status = App(selection.subcommand_args, std::cerr);
      if (!status) logger::Get().Fatalf("failed to execute %q: %s", selection.subcommand_args, status.error());
      return *status;
    }
    case Mode::NewRsaKeys:
      if (auto written = core::NewRsaKeyPair(line.new_rsa_keys.out_priv, line.new_rsa_keys.out_pub); !written) {
        logger::Get().Fatalf("failed to -new-rsa-keys: %s", written.error());
      }
      return 0;
    case Mode::Version:
      build::DumpVersion(STDOUT_FILENO);
      return 0;
    case Mode::ApplyConfig:
      applyConfig(line.flags.apply_config);
      return 0;
    case Mode::MakeExampleConfig:
      if (auto written = config::MakeExample(line.flags.make_example_config); !written) {
        logger::Get().Fatalf("failed to create example config '%s': '%s'", line.flags.make_example_config,
                             written.error());
      }
      return 0;
    case Mode::Purge:
      if (auto purged = install::Installer{}.Purge(); !purged) {
        logger::Get().Fatalf("failed to purge installation: %s", purged.error());
      }
      return 0;
    default:
      logger::Get().FatalNoReportf("mode %s is not available in this build", ModeName(selection.mode));
  }
}

}  // namespace mivra::cli
