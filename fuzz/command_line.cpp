// The command line: the input's lines are the arguments after the program's name, parsed into the six flag
// sets and one mode, usage listings and errors included.
#include "cli/command_line.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/fuzz_support.h"

using namespace mivra;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::istringstream lines{std::string(fuzz::Text(data, size))};
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  for (const auto language : {locale::Language::English, locale::Language::Russian}) {
    cli::CommandLine line("installer", "node-1", locale::Printer(language));
    std::ostringstream diagnostics;
    (void)cli::SelectMode(line, args, diagnostics);
  }
  return 0;
}
