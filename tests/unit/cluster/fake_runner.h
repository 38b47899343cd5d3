// A command runner without programs: each command line gets scripted answers in turn, and every line run
// is recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/exec.h"
#include "core/go_format.h"

namespace mivra::testing {

// What one run of a command prints and how it ends.
struct Answer {
  std::string output;  // standard output on success, standard error on failure
  int status = 0;      // exit status; not 0 makes the run fail
};

// Answers each command line with its scripted answers in turn, the last one repeated; a line without a
// script succeeds printing nothing.
class FakeRunner final : public core::CommandRunner {
 public:
  // The answers to the command line `line` (the program and its arguments joined by blanks).
  void On(const std::string& line, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    script_[line] = std::move(answers);
  }

  // Every command line run so far, in order.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  core::RunOutcome Execute(const core::Context&, const core::Input&, const std::vector<std::string>&,
                           const core::LogFunction&, const core::Command& command) override {
    const Answer answer = next(command);
    if (answer.status == 0) return {.output = answer.output, .status = 0, .error = std::nullopt};
    return {.output = answer.output,
            .status = answer.status,
            .error = core::Errorf("failed to execute %q [%s]: %w", command.Text(), answer.output, exitStatus(answer))};
  }

  core::CapturedRun Capture(const core::Context&, const core::Command& command) override {
    const Answer answer = next(command);
    if (answer.status == 0) return {.std_out = answer.output, .std_err = "", .error = std::nullopt};
    return {.std_out = "", .std_err = answer.output, .error = exitStatus(answer)};
  }

 private:
  // The failure of a run that ended with the answer's status.
  static core::Error exitStatus(const Answer& answer) {
    return core::Errorf("exit status %d", answer.status).WithExitStatus(answer.status);
  }

  // Records the line and takes its next answer.
  Answer next(const core::Command& command) {
    std::lock_guard lock(mutex_);
    const std::string line = command.Text();
    lines_.push_back(line);
    auto scripted = script_.find(line);
    if (scripted == script_.end() || scripted->second.empty()) return {};
    std::vector<Answer>& answers = scripted->second;
    Answer answer = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return answer;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<Answer>> script_;
  std::vector<std::string> lines_;
};

}  // namespace mivra::testing
