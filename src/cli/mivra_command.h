// The `installer mivra` sub-command: the application's console commands for the operator.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.h"

namespace mivra::cli {

// Parses the "mivra" flags over `args` and runs the console command they choose (-login before
// -check-update), printing its output. Returns the exit status: 0, or that of a parse that ended the
// run (0 after -h, 2 after a bad flag, with the listing on `diagnostics`); or the run's error.
core::Result<int> App(const std::vector<std::string>& args, std::ostream& diagnostics);

}  // namespace mivra::cli
