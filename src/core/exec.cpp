/*
 * Runs host programs and turns their output and exit into outcomes. The entry points rest on two
 * virtual primitives: Execute splits the output into lines as it arrives and logs them, while
 * Capture collects both streams raw. Exec and the JSON decoding build on Capture, the other entry
 * points on Execute. Both primitives of the local runner start the child, drain its streams and
 * only then wait for it.
 */
#include "core/exec.h"

#include <cxxabi.h>

#include "core/child_process.h"
#include "core/logger.h"
#include "core/stream_lines.h"

namespace mivra::core {
namespace {

// Falls back to the raw name when demangling fails. The demangled buffer is allocated with malloc,
// hence free as the deleter.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 ? std::string(readable.get()) : std::string(name);
}

}  // namespace

std::string Command::Text() const {
  // The blank is added even without arguments, so a lone "ls" gives "ls " with a trailing blank.
  std::string text = name + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

LogFunction InfoLog() {
  return [](std::string_view message) { logger::Get().Log(logger::Level::Info, message); };
}

LogFunction NoLog() {
  return [](std::string_view) {};
}

std::function<void(std::string)> LogAndKeepLines(const LogFunction& log, std::vector<std::string>& lines) {
  // Both parameters are captured by reference, so the log function and the vector must outlive the
  // returned handler.
  return [&log, &lines](std::string line) {
    log(line);
    lines.push_back(std::move(line));
  };
}

LocalRunner& Local() {
  static LocalRunner runner;
  return runner;
}

RunOutcome LocalRunner::Execute(const Context& context, const Input& input, const std::vector<std::string>& extra_env,
                                const LogFunction& log, const Command& command) {
  const std::string text = command.Text();
  log(Sprintf("Start executing: %s", text));
  auto child = ChildProcess::Start(context, command, input, extra_env);
  if (!child) return RunOutcome{"", -1, child.error()};

  std::vector<std::string> out_lines;
  std::vector<std::string> err_lines;
  // One splitter per stream, so that a half-read line of stdout is not joined to a chunk of
  // stderr.
  LineSplitter out_splitter(LogAndKeepLines(log, out_lines));
  LineSplitter err_splitter(LogAndKeepLines(log, err_lines));
  bool line_too_long = false;
  const bool drained = child->Drain(context, [&](Stream stream, std::string_view chunk) {
    line_too_long = !(stream == Stream::Out ? out_splitter : err_splitter).Feed(chunk);
    return !line_too_long;
  });
  // Skipped after an incomplete drain, which leaves the flag as the handler set it.
  if (drained) line_too_long = !out_splitter.Finish() || !err_splitter.Finish();

  auto all_lines = [&] {
    // The order is by stream, not by arrival: "a" on stdout, "x" on stderr, then "b" on stdout
    // gives a, b, x.
    std::vector<std::string> lines = out_lines;
    lines.insert(lines.end(), err_lines.begin(), err_lines.end());
    return lines;
  };
  if (line_too_long) {
    // The child may still be writing to a stream nobody reads any more, so it is killed before the
    // wait.
    child->Kill();
    (void)child->Wait(context);
    Error error = Errorf("failed to read from stdout %q: %w", text, Error("bufio.Scanner: token too long"));
    logger::Get().Log(logger::Level::Error, error.Message());
    return RunOutcome{JoinLines(all_lines()), -1, error};
  }
  // Tested before the exit status, so that a run out of time is reported as such and not as the
  // failure its end may have caused.
  if (context.DeadlineExceeded()) {
    (void)child->Wait(context);
    return RunOutcome{JoinLines(all_lines()), -1, Errorf("timed out to execute: %q", text)};
  }
  const std::vector<std::string> lines = all_lines();
  if (auto failure = child->Wait(context)) {
    return RunOutcome{JoinLines(lines), child->ExitStatus(),
                      Errorf("failed to execute %q %s: %w", text, lines, *failure)};
  }
  log(Sprintf("Executed: %s", text));
  return RunOutcome{JoinLines(lines), 0, std::nullopt};
}

CapturedRun LocalRunner::Capture(const Context& context, const Command& command) {
  CapturedRun run;
  auto child = ChildProcess::Start(context, command, std::monostate{}, {});
  if (!child) {
    // Exec words its own message around the cause.
    run.error = *child.error().Cause();
    return run;
  }
  child->Drain(context, [&run](Stream stream, std::string_view chunk) {
    (stream == Stream::Out ? run.std_out : run.std_err).append(chunk);
    return true;
  });
  // The error and the passed deadline are recorded separately; Exec decides which one to report.
  run.error = child->Wait(context);
  run.deadline_passed = context.DeadlineExceeded();
  return run;
}

Result<std::string> CommandRunner::Exec(const Command& command) {
  const std::string text = command.Text();
  logger::Get().Infof("Start executing: %s", text);
  const CapturedRun run = Capture(Context::Background().WithTimeout(kExecTimeLimit), command);
  // A run error is reported ahead of the deadline, with both streams in the message; the timeout
  // text appears only if the child ended without an error.
  if (run.error) {
    return std::unexpected(
        Errorf("failed %q with stdErr: %q, stdOut: %q, exitStatus: %w", text, run.std_err, run.std_out, *run.error));
  }
  if (run.deadline_passed) return std::unexpected(Errorf("command %q timed out", text));
  return run.std_out;
}

// ExecJson hands in the type and a closure that stores into the target, so this part need not be a
// template. Parsing and storing both happen inside the try: malformed text and JSON of the wrong
// shape end in the same kind of error. For an int target the message names the type "*int".
Result<void> CommandRunner::decodeJson(const std::string& output, const std::type_info& target_type,
                                       const std::function<void(const nlohmann::json&)>& assign) {
  logger::Get().Log(logger::Level::Info, output);
  try {
    assign(nlohmann::json::parse(output));
  } catch (const nlohmann::json::exception& failure) {
    const std::string type_name = "*" + demangle(target_type.name());
    return std::unexpected(
        Errorf("failed to decode JSON output %q to '%T': %w", output, TypeName{type_name}, Error(failure.what())));
  }
  return {};
}

RunOutcome CommandRunner::ExecCode(const Context& context, const Command& command) {
  return Execute(context, std::monostate{}, {}, InfoLog(), command);
}

RunOutcome CommandRunner::ExecNoLog(const Context& context, const Command& command) {
  return Execute(context, std::monostate{}, {}, NoLog(), command);
}

Result<void> CommandRunner::ExecContext(const Context& context, const std::vector<std::string>& extra_env,
                                        const Command& command) {
  RunOutcome outcome = Execute(context, std::monostate{}, extra_env, InfoLog(), command);
  if (outcome.error) return std::unexpected(*outcome.error);
  return {};
}

Result<void> CommandRunner::ExecRetry(const Context& context, int tries, const Command& command) {
  std::optional<Error> last;
  // Each failure is logged as a warning and only the last one is returned. With a count of zero or
  // less nothing runs and the result is success.
  for (int attempt = 1; attempt <= tries; ++attempt) {
    RunOutcome outcome = Execute(context, std::monostate{}, {}, InfoLog(), command);
    if (!outcome.error) return {};
    logger::Get().Log(logger::Level::Warning, outcome.error->Message());
    last = outcome.error;
  }
  if (last) return std::unexpected(*last);
  return {};
}

}  // namespace mivra::core
