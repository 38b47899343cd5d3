#include <unistd.h>

#include <thread>

#include "cli/modes.h"
#include "config/config_file.h"
#include "core/context.h"
#include "core/logger.h"
#include "queue/consumers.h"
#include "update/cert_renewal.h"
#include "update/reconfigure.h"
#include "update/service_loop.h"

namespace mivra::cli {
namespace {

// Keeps the main task waiting until the service manager stops the process.
[[noreturn]] void waitForever() {
  for (;;) ::pause();
}

// The installation's reconfiguration as the change-hostname task runs it.
core::Result<void> reconfigureInstallation(const core::Context& context) {
  return update::Reconfigure(context, update::IssueLetsEncryptCert);
}

}  // namespace

int RunUpdateService(const Invocation& /*run*/) {
  logger::Get().SetFormat(logger::Format::PlainText);
  if (auto loaded = config::LoadConfig(); !loaded) logger::Get().Fatalf("failed to load config %s", loaded.error());
  const std::jthread renewal([] { update::RenewCerts(core::Context::Background()); });
  const std::jthread loop([] { update::ServiceLoop{.steps = update::ServiceSteps()}.Run(); });
  queue::StartConsumers(core::Context::Background(), config::ConfigInstance(),
                        queue::TaskSteps(reconfigureInstallation));
  waitForever();
}

}  // namespace mivra::cli
