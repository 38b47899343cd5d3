// The installation's final report: the administrators' addresses, passwords and login links, and the
// issues met, as coloured text for an operator or as one JSON object for a program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace mivra::install {

// The report of one installation.
struct FinalMessage {
  std::string AppURL;                                         // address of the administrator area
  std::optional<std::map<std::string, config::User>> Admins;  // by e-mail; absent is written as null
  std::vector<std::string> Issues;                            // one message per problem
  bool Success = false;                                       // true exactly when Issues is empty
};

// Writes the report as one JSON line on standard output; a write failure is logged.
void PrintJsonFinalMessage(const FinalMessage& message);
// Writes the report as JSON when `format` is "json", otherwise as text, coloured only on a terminal
// whose type is not "dumb".
void PrintFinalMessage(const FinalMessage& message, const std::string& format);

}  // namespace mivra::install
