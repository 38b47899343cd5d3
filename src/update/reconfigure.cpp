/*
 * Brings the running stack in line with the configuration file. Both certificate steps may fail
 * with a mere warning, whereas a failure in any other step ends the run. The order matters: the
 * stack file is rendered before the old stack is removed, so a failed rendering leaves the running
 * stack alone.
 */
#include "update/reconfigure.h"

#include "cert/renew.h"
#include "config/config_file.h"
#include "core/file_tree.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "docker/stack.h"
#include "docker/stack_template.h"

namespace mivra::update {

core::Result<void> Reconfigure(const core::Context& context, const CertificateIssuer& issue,
                               core::CommandRunner& runner) {
  auto conf = config::LoadConfig();
  if (!conf) return std::unexpected(conf.error());
  const std::string marker = cert::RenewMarkerPath(conf->Web.HttpsSettings.Certificate.CertFilePath);
  if (auto reset = core::Remove(marker); !reset) {
    logger::Get().Warnf("failed to reset certificate renew flag: %s", reset.error());
  }
  // The shorter limit holds for this call alone. The stack steps after it are given no context.
  if (auto issued = issue(context.WithTimeout(kReconfigureIssueLimit), *conf); !issued) {
    logger::Get().Warnf("failed to issue letsencrypt certificate: %s", issued.error());
  }
  if (auto generated = docker::GenerateStackFile(conf->Docker.StackFilePath, docker::BindConfigToStackValues(*conf));
      !generated) {
    return std::unexpected(core::Errorf("failed to re-generate stack file: %w", generated.error()));
  }
  if (auto removed = docker::StackRemove(runner, conf->Docker.StackName); !removed) {
    return std::unexpected(core::Errorf("failed to remove current stack: %w", removed.error()));
  }
  // The old stack has been removed by now, so a failure here leaves it undeployed until a later
  // deployment succeeds.
  if (auto deployed = docker::StackDeploy(runner, conf->Docker.StackName, conf->Docker.StackFilePath); !deployed) {
    return std::unexpected(core::Errorf("failed to re-deploy stack: %w", deployed.error()));
  }
  return {};
}

}  // namespace mivra::update
