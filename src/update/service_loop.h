// The update loop of the update service: every cycle brings the stack to the program's version and
// follows the update channel, replacing the executable and restarting the service when it may.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/settings.h"
#include "update/channel.h"

namespace mivra::update {

// What one cycle does, step by step; the real operations unless a test replaces them.
struct ServiceLoopSteps {
  // Brings the stack to the program's version under the update lock.
  std::function<core::Result<void>()> download_and_update;
  // Reads the configured update index and channel.
  std::function<core::Result<UpdateCheck>(const core::Context&)> check_update;
  // Whether the channel allows the automatic update.
  std::function<bool(const Channel&, bool update_available)> may_update;
  // Backs up the installation before the version `version` is left.
  std::function<core::Result<void>(const std::string& version)> backup;
  // Replaces the executable with the one of `version` at `url`.
  std::function<core::Result<void>(const core::Context&, const std::string& version, const std::string& url)>
      self_update;
  // Restarts the update service's unit.
  std::function<core::Result<void>(const core::Context&)> restart;
};

// The real steps over the process-wide configuration.
ServiceLoopSteps ServiceSteps();

// The update loop.
struct ServiceLoop {
  ServiceLoopSteps steps;
  std::chrono::milliseconds interval = settings::UpdateLoopInterval();  // from the start and each cycle's end
  core::Context context = core::Context::Background();  // the loop ends with it; the background one never ends

  // Sleeps `interval`, then runs a cycle, until the context ends.
  void Run() const;
  // One cycle: each failing step is logged and reported to the crash reporter and ends the cycle;
  // after a self-update the unit is restarted.
  void Cycle() const;
};

}  // namespace mivra::update
