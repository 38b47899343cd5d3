/*
 * Reverts an update to the target from the command line; failure goes to Fatalf, success returns
 * 0.
 */
#include "cli/modes.h"
#include "core/logger.h"
#include "update/backup.h"

namespace mivra::cli {

int RunRevert(const Invocation& run) {
  if (auto reverted = update::Revert(run.line.revert.to); !reverted) {
    logger::Get().Fatalf("failed to revert update: %s", reverted.error());
  }
  return 0;
}

}  // namespace mivra::cli
