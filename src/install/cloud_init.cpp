/*
 * Polls cloud-init's status through the command runner until it is finished or absent, and turns a
 * failed run, an ended context or a timeout into an error.
 */
#include "install/cloud_init.h"

#include <optional>
#include <string>

#include "core/go_format.h"
#include "core/logger.h"

namespace mivra::install {

core::Result<void> WaitForCloudInit(core::CommandRunner& runner, const core::Context& context,
                                    std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
  std::optional<core::Error> failure;
  const core::PollOutcome outcome = core::PollTicks(context, interval, limit, [&runner, &failure] {
    auto status = runner.Exec(core::Command{"cloud-init", {"status"}});
    // Returning true here only stops the polling; the saved error marks the run as failed.
    if (!status) {
      failure = status.error();
      return true;
    }
    if (status->find("not found") != std::string::npos) return true;
    logger::Get().Infof("%s", *status);
    return status->find("done") != std::string::npos;
  });
  // Must come before the outcome check, since a failed run also ends the polling as Satisfied and
  // would pass for success.
  if (failure) return std::unexpected(*failure);
  if (outcome == core::PollOutcome::Satisfied) return {};
  if (outcome == core::PollOutcome::ContextDone) return std::unexpected(context.Err().value());
  return std::unexpected(
      core::Errorf("timed out waiting for cloud-init status \"done\" after %s", core::FormatDuration(limit)));
}

}  // namespace mivra::install
