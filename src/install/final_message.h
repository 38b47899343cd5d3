// The installation's final report: the administrators' addresses, passwords and login links, and the
// issues met, as coloured text for an operator or as one JSON object for a program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace mivra::install {

// The report of one installation.
struct FinalMessage {
  std::string AppURL{};                                         // address of the administrator area
  std::optional<std::map<std::string, config::User>> Admins{};  // by e-mail; absent is written as null
  std::vector<std::string> Issues{};                            // one message per problem
  bool Success = false;                                         // true exactly when Issues is empty
};

// Writes the report as one JSON line on standard output; a write failure is logged.
void PrintJsonFinalMessage(const FinalMessage& message);
// Writes the report as JSON when `format` is "json", otherwise as text, coloured only on a terminal
// whose type is not "dumb".
void PrintFinalMessage(const FinalMessage& message, const std::string& format);

// ANSI foreground colours of the text report.
enum class Colour { Red = 31, Green = 32, Cyan = 36, White = 37 };

// Wraps texts in colour escape sequences, or leaves them as they are when colours are off.
class Painter {
 public:
  explicit Painter(bool colours) : colours_(colours) {}
  // `text` in `colour`, followed by the reset sequence.
  [[nodiscard]] std::string operator()(Colour colour, std::string_view text) const {
    if (!colours_) return std::string(text);
    return "\x1b[" + std::to_string(static_cast<int>(colour)) + "m" + std::string(text) + "\x1b[0m";
  }

 private:
  bool colours_;
};

// Whether the text report on `fd` is coloured: `fd` is a terminal and `term` (TERM) is not "dumb".
bool ColoursWanted(int fd, std::string_view term);
// The text report, with colour escape sequences when `colours` is set.
std::string FinalMessageText(const FinalMessage& message, bool colours);

}  // namespace mivra::install
