// Start-up and dispatch: reads the command line, runs one mode, returns the exit status.
#pragma once

namespace mivra::cli {

// Runs the program over its arguments and returns the process exit status.
int Run(int argc, char** argv);

}  // namespace mivra::cli
