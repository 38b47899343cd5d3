// The start-up of each mode that has more to it than one call; the mode table in app.cpp picks one.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace mivra::cli {

// What a mode's start-up receives: the parsed command line and a sub-command's own arguments.
struct Invocation {
  CommandLine& line;
  std::vector<std::string> subcommand_args;
};

// Issues a certificate from the ACME service; every outcome ends with status 0.
int RunLetsencrypt(const Invocation& run);
// Runs the pre-checks, then installs; failed pre-checks are listed and end with status 1.
int RunInstall(const Invocation& run);
// Puts the stack back on the images and database files of the -to version.
int RunRevert(const Invocation& run);
// Proves this version's images in a dry-run stack on a copy of the database.
int RunDryRun(const Invocation& run);
// Runs the update service: the update loop and the certificate renewal; it never returns.
int RunUpdateService(const Invocation& run);
// Moves the stack and the update service's program to the -to version of the update channel.
int RunUpdate(const Invocation& run);
// Applies the edited configuration file: certificate, stack file and a fresh deployment of the stack.
int RunReconfigure(const Invocation& run);
// Runs the pre-checks and the installation's host facts and reports every result; 0 when all passed.
int RunPreflight(const Invocation& run);

}  // namespace mivra::cli
