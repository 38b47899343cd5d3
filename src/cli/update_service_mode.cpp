#include <unistd.h>

#include <thread>

#include "cli/modes.h"
#include "config/config_file.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/settings.h"
#include "update/cert_renewal.h"
#include "update/service_loop.h"

namespace mivra::cli {
namespace {

// Keeps the main task waiting until the service manager stops the process.
[[noreturn]] void waitForever() {
  for (;;) ::pause();
}

}  // namespace

int RunUpdateService(const Invocation& /*run*/) {
  logger::Get().SetFormat(logger::Format::PlainText);
  if (auto loaded = config::LoadConfig(); !loaded) logger::Get().Fatalf("failed to load config %s", loaded.error());
  const std::jthread renewal([] { update::RenewCerts(core::Context::Background()); });
  const std::jthread loop([] { update::ServiceLoop{.steps = update::ServiceSteps(settings::DryRunWait())}.Run(); });
  // The task-queue consumers start here, on the main task, once the queue handlers are part of the build.
  waitForever();
}

}  // namespace mivra::cli
