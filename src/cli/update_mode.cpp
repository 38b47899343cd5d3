/*
 * Updates to the target from the command line with a default-constructed StackUpdate; failure goes
 * to Fatalf, success returns 0.
 */
#include "cli/modes.h"
#include "core/logger.h"
#include "update/update_command.h"

namespace mivra::cli {

int RunUpdate(const Invocation& run) {
  const update::StackUpdate stack;
  if (auto updated = update::Update(run.line.update.to, stack); !updated) {
    logger::Get().Fatalf("failed to update: %s", updated.error());
  }
  return 0;
}

}  // namespace mivra::cli
