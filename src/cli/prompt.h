// Questions on the terminal: a numbered choice or a text with an optional proposal, answered once.
// On a terminal the prompt reads key by key, so that the interrupt key ends the question instead
// of the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mivra::cli {

// Checks an accepted answer; an error ends the question with it.
using AnswerCheck = std::function<core::Result<void>(const std::string& answer)>;

// The refusals of the prompt, as the user reads them.
inline constexpr std::string_view kEmptyAnswer = "default value is not provided but input is empty";
inline constexpr std::string_view kNotANumber = "input must be number";
inline constexpr std::string_view kOutOfRange = "input is out of range";
inline constexpr std::string_view kInterrupted = "interrupted";

// Asks questions over a pair of descriptors (standard input and output by default).
class Prompt {
 public:
  explicit Prompt(int input_fd = 0, int output_fd = 1) : input_fd_(input_fd), output_fd_(output_fd) {}

  // Prints `question`, a blank line, the numbered choices, a blank line and "Enter a number: ", then
  // reads a number between 1 and the number of choices and hands it to `check`; the chosen number.
  core::Result<int> Choose(std::string_view question, const std::vector<std::string>& choices,
                           const AnswerCheck& check = {});
  // Prints `question` and "Enter a value: " (with the proposal when there is one), then reads a
  // text; an empty answer takes the proposal as it is, any other answer must pass `check`.
  core::Result<std::string> Ask(std::string_view question, const std::optional<std::string>& proposal,
                                const AnswerCheck& check = {});
  // Writes `text` to the output as it is; a failed write leaves the next question to fail on reading.
  void Print(std::string_view text) const;

 private:
  // Shows `request` and reads one answer line: key by key on a terminal (switched before the request shows,
  // so that no key typed after it is read otherwise), where the interrupt key gives kInterrupted.
  core::Result<std::string> readAnswer(std::string_view request);
  int input_fd_;
  int output_fd_;
};

}  // namespace mivra::cli
