// The `installer cluster` sub-command: its flag set over the cluster actions.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/flag_set.h"
#include "cluster/command.h"
#include "core/error.h"
#include "core/locale.h"

namespace mivra::cli {

// Defines the "cluster" flags on `set`, bound to `flags`, with usage texts from the catalogue.
void DefineClusterFlags(FlagSet& set, cluster::Flags& flags, const locale::Printer& printer);

// Parses the "cluster" flags over `args` and runs the action they choose. Returns the exit status: 0, or
// that of a parse that ended the run (0 after -h, 2 after a bad flag, with the listing on `diagnostics`);
// or the action's error.
core::Result<int> ClusterCommand(const std::vector<std::string>& args, std::ostream& diagnostics,
                                 const cluster::Environment& environment = {});

}  // namespace mivra::cli
