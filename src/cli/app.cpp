#include "cli/app.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "cert/self_signed.h"
#include "cli/cluster_command.h"
#include "cli/command_line.h"
#include "cli/mivra_command.h"
#include "cli/modes.h"
#include "config/config_file.h"
#include "core/build_info.h"
#include "core/context.h"
#include "core/go_format.h"
#include "core/locale.h"
#include "core/logger.h"
#include "core/rsa_keys.h"
#include "install/installer.h"
#include "provision/post_config.h"
#include "telemetry/crash_report.h"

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

// Applies -quiet and -format to the program logger; either keeps status lines off the terminal.
void applyOutputOptions(const DefaultFlags& flags) {
  if (flags.quiet) logger::Get().SetOutputToFile();
  if (flags.format == "json") logger::Get().SetFormat(logger::Format::Json);
  if (flags.quiet || flags.format == "json") logger::SetStatusLines(false);
}

// The product-word sub-command.
int runMivra(const Invocation& run) {
  auto status = App(run.subcommand_args, std::cerr);
  if (!status) logger::Get().Fatalf("failed to execute %q: %s", run.subcommand_args, status.error());
  return *status;
}

// The cluster sub-command.
int runCluster(const Invocation& run) {
  auto status = ClusterCommand(run.subcommand_args, std::cerr);
  if (!status) logger::Get().Fatalf("failed to execute %q: %s", run.subcommand_args, status.error());
  return *status;
}

// Generates a self-signed certificate pair.
int runSelfSigned(const Invocation& run) {
  if (auto made = cert::NewSelfSigned(run.line.self_signed.out_cert, run.line.self_signed.out_priv); !made) {
    logger::Get().Fatalf("failed to self-signed: %s", made.error());
  }
  return 0;
}

// Generates an RSA key pair, private key first.
int runNewRsaKeys(const Invocation& run) {
  if (auto written = core::NewRsaKeyPair(run.line.new_rsa_keys.out_priv, run.line.new_rsa_keys.out_pub); !written) {
    logger::Get().Fatalf("failed to -new-rsa-keys: %s", written.error());
  }
  return 0;
}

// Prints the build information.
int runVersion(const Invocation& /*run*/) {
  build::DumpVersion(STDOUT_FILENO);
  return 0;
}

// Provisions an existing installation from the -apply-config file.
int runApplyConfig(const Invocation& run) {
  auto post_config = provision::ReadPostInstallConfig(run.line.flags.apply_config);
  if (!post_config) logger::Get().Fatalf("failed to read config for applying configuration: %s", post_config.error());
  if (auto valid = post_config->Validate(); !valid) {
    logger::Get().Fatalf("failed to validate config for applying configuration: %s", valid.error());
  }
  post_config->Apply = true;
  if (auto applied = post_config->Run(core::Context::Background()); !applied) {
    logger::Get().Fatalf("failed to applying configuration: %s", applied.error());
  }
  return 0;
}

// Writes an example configuration.
int runMakeExampleConfig(const Invocation& run) {
  const std::string& path = run.line.flags.make_example_config;
  if (auto written = config::MakeExample(path); !written) {
    logger::Get().Fatalf("failed to create example config '%s': '%s'", path, written.error());
  }
  return 0;
}

// Removes the installation from the host.
int runPurge(const Invocation& /*run*/) {
  if (auto purged = install::Installer{}.Purge(); !purged) {
    logger::Get().Fatalf("failed to purge installation: %s", purged.error());
  }
  return 0;
}

// Whether -quiet and -format shape a mode's log: not for the sub-commands, which ignore them, nor for the
// modes that write no log.
enum class OutputOptions : bool { Ignored, Applied };
// Whether a mode writes the installation log: -version and -preflight change nothing on the host.
enum class Log : bool { None, Written };

// How a mode starts: its start-up, and how it logs.
struct ModeEntry {
  Mode mode;
  int (*start)(const Invocation&);  // null while the mode is not part of this build
  OutputOptions output_options;
  Log log;
};

// Every mode and its start-up.
constexpr std::array kModes = {
    ModeEntry{Mode::Mivra, runMivra, OutputOptions::Ignored, Log::Written},
    ModeEntry{Mode::Cluster, runCluster, OutputOptions::Ignored, Log::Written},
    ModeEntry{Mode::Letsencrypt, RunLetsencrypt, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::SelfSigned, runSelfSigned, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::Revert, RunRevert, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::DryRun, RunDryRun, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::NewRsaKeys, runNewRsaKeys, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::Version, runVersion, OutputOptions::Ignored, Log::None},
    ModeEntry{Mode::Update, RunUpdate, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::ApplyConfig, runApplyConfig, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::RunUpdateService, RunUpdateService, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::Purge, runPurge, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::Reconfigure, RunReconfigure, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::MakeExampleConfig, runMakeExampleConfig, OutputOptions::Applied, Log::Written},
    ModeEntry{Mode::Preflight, RunPreflight, OutputOptions::Ignored, Log::None},
    ModeEntry{Mode::Install, RunInstall, OutputOptions::Applied, Log::Written},
};

// Whether row N of the table is the mode numbered N.
constexpr bool inModeOrder() {
  for (std::size_t row = 0; row < kModes.size(); ++row) {
    if (kModes[row].mode != static_cast<Mode>(row)) return false;
  }
  return true;
}
static_assert(inModeOrder() && kModes.size() == static_cast<std::size_t>(Mode::Install) + 1,
              "the table lists every mode in the order of the Mode enumeration");

}  // namespace

int Run(int argc, char** argv) {
  const core::Result<void> crash_reports = telemetry::InitSentry();
  logger::SetProcessCrashReporter([](const std::string& message) { telemetry::CaptureException(message); });
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  CommandLine line(argc > 0 ? argv[0] : "installer", osHostname(), locale::Get());

  const Selection selection = SelectMode(line, args, std::cerr);
  if (selection.exit_status) return *selection.exit_status;
  const ModeEntry& entry = kModes[static_cast<std::size_t>(selection.mode)];
  logger::SetStatusLines(::isatty(STDOUT_FILENO) == 1);
  if (entry.output_options == OutputOptions::Applied) applyOutputOptions(line.flags);
  // Logged once the mode is known, so that the modes that write no log do not start one for it.
  if (!crash_reports && entry.log == Log::Written) {
    logger::Get().Warnf("failed to init sentry: %s", crash_reports.error());
  }
  return entry.start(Invocation{line, selection.subcommand_args});
}

}  // namespace mivra::cli
