/*
 * Runs the update service's cycle: update the stack, check the channel, back up, replace the
 * executable, restart the unit. Each step runs only when the one before it succeeded, and Cycle
 * keeps no state between rounds, so a failed round is simply tried again from the first step after
 * the next sleep. ServiceSteps binds the steps to the real operations.
 */
#include "update/service_loop.h"

#include "config/config_file.h"
#include "core/build_info.h"
#include "core/logger.h"
#include "host/systemd.h"
#include "update/backup.h"
#include "update/self_update.h"
#include "update/service_unit.h"
#include "update/stack_update.h"

namespace mivra::update {

ServiceLoopSteps ServiceSteps() {
  return ServiceLoopSteps{
      .download_and_update = [] { return StackUpdate{}.DownloadAndUpdate(); },
      .check_update =
          [](const core::Context& context) {
            // The configuration is asked for at each check, not captured when the steps are built.
            const config::Config conf = config::ConfigInstance();
            return CheckUpdate(context, conf.UpdateService.CheckUrl, conf.UpdateService.Channel);
          },
      .may_update = checkChannelUpdateCondition,
      .backup = Backup,
      .self_update = [](const core::Context& context, const std::string& version,
                        const std::string& url) { return SelfUpdate(context, version, url); },
      .restart = [](const core::Context& context) { return host::Restart(context, kServiceName); },
  };
}

// The sleep comes first, so nothing runs right at the start.
void ServiceLoop::Run() const {
  while (context.SleepFor(interval)) Cycle();
}

void ServiceLoop::Cycle() const {
  logger::Logger& log = logger::Get();
  if (auto updated = steps.download_and_update(); !updated) {
    log.ErrorSentryf("failed to download and update: %s", updated.error());
    return;
  }
  auto checked = steps.check_update(context);
  if (!checked) {
    log.ErrorSentryf("failed to check update: %s", checked.error());
    return;
  }
  // A refused update is a normal end of the cycle and is not logged here.
  if (!steps.may_update(checked->channel, checked->update_available)) return;
  const std::string old_version = build::Version();
  // The backup precedes the replacement, so a failed backup leaves the executable untouched.
  if (auto backed_up = steps.backup(old_version); !backed_up) {
    log.ErrorSentryf("failed to backup before self-update: %s", backed_up.error());
    return;
  }
  const Channel& channel = checked->channel;
  if (auto replaced = steps.self_update(context, channel.Version, channel.InstallerUrl); !replaced) {
    log.ErrorSentryf("failed to self-update if required: %s", replaced.error());
    return;
  }
  log.Infof("update service going to restart after self-update from %q to %q", old_version, channel.Version);
  // When the restart fails, the new executable stays in place and this process goes on looping as
  // the old program.
  if (auto restarted = steps.restart(context); !restarted) {
    log.ErrorSentryf("failed to restart update service: %s", restarted.error());
  }
}

}  // namespace mivra::update
