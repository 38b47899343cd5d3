#include "cli/modes.h"
#include "core/logger.h"
#include "update/stack_update.h"

namespace mivra::cli {

int RunDryRun(const Invocation& /*run*/) {
  const update::StackUpdate update;
  if (auto tried = update.DryRun(); !tried) logger::Get().Fatalf("failed to dry run update: %s", tried.error());
  return 0;
}

}  // namespace mivra::cli
