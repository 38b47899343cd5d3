#include "cli/app.h"

int main(int argc, char** argv) { return mivra::cli::Run(argc, argv); }
