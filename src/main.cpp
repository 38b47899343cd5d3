/*
 * Sets up host name lookups before handing the arguments to the command line.
 */
#include "cli/app.h"
#include "net/host_lookup.h"

int main(int argc, char** argv) {
  mivra::net::UseBuiltInHostLookups();
  return mivra::cli::Run(argc, argv);
}
