/*
 * Runs commands over an SSH channel as one shell line whose words are quoted, so that the remote
 * shell passes them on unchanged. Both ways of running go through start, which opens the channel,
 * launches the line, writes any text input and ends the input. Execute then reads chunks as they
 * arrive, logs and keeps their lines, and maps the way the run ended to an outcome; Capture
 * collects both streams in one Finish call.
 */
#include "core/go_format.h"
#include "core/stream_lines.h"
#include "ssh/channel.h"
#include "ssh/ssh.h"

namespace mivra::ssh {
namespace {

// Nothing is special to a POSIX shell inside single quotes except the quote itself, so each one
// closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty word
// becomes '' and still counts as an argument.
std::string quoteWord(std::string_view word) {
  std::string quoted = "'";
  for (char letter : word) {
    if (letter == '\'')
      quoted += "'\\''";
    else
      quoted += letter;
  }
  return quoted + "'";
}

// Opens a session and starts the command with the extra environment entries, handing it `input`.
core::Result<Channel> start(Connection& connection, const core::Context& context, const core::Input& input,
                            const std::vector<std::string>& extra_env, const core::Command& command) {
  auto channel = Channel::Open(connection, context);
  if (!channel) return std::unexpected(core::Errorf("failed to start new ssh session: %w", channel.error()));
  std::string line;
  // The entry A=1 with the command ls -l gives env 'A=1' 'ls' '-l'. The env program is needed
  // because a shell does not take a quoted 'A=1' as an assignment.
  if (!extra_env.empty()) {
    line = "env";
    for (const std::string& entry : extra_env) line += " " + quoteWord(entry);
    line += " ";
  }
  line += QuoteCommand(command);
  if (auto started = channel->Exec(line); !started) return std::unexpected(started.error());
  // A remote command has no terminal to read: inherited input is no input.
  if (const auto* text = std::get_if<std::string>(&input)) {
    if (auto written = channel->Write(*text); !written) return std::unexpected(written.error());
  }
  // Ended even when nothing was written, so that a command reading its input sees the end instead
  // of waiting.
  if (auto ended = channel->EndInput(); !ended) return std::unexpected(ended.error());
  return channel;
}

}  // namespace

std::string QuoteCommand(const core::Command& command) {
  std::string line = quoteWord(command.name);
  for (const std::string& arg : command.args) line += " " + quoteWord(arg);
  return line;
}

SshRunner::SshRunner(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

core::RunOutcome SshRunner::Execute(const core::Context& context, const core::Input& input,
                                    const std::vector<std::string>& extra_env, const core::LogFunction& log,
                                    const core::Command& command) {
  const std::string text = command.Text();
  log(core::Sprintf("Start executing: %s", text));
  auto channel = start(*connection_, context, input, extra_env, command);
  if (!channel) return core::RunOutcome{"", -1, channel.error()};

  std::vector<std::string> out_lines;
  std::vector<std::string> err_lines;
  core::LineSplitter out(core::LogAndKeepLines(log, out_lines));
  core::LineSplitter err(core::LogAndKeepLines(log, err_lines));
  std::optional<core::Error> failure;
  bool line_too_long = false;
  for (;;) {
    auto chunk = channel->ReadSome();
    if (!chunk) {
      failure = chunk.error();
      break;
    }
    // Fed before the end test, because the last chunk may still carry output. When the standard
    // output has a line that is too long, the error output of the same chunk is not fed.
    line_too_long = !out.Feed(chunk->std_out) || !err.Feed(chunk->std_err);
    if (line_too_long || chunk->end) break;
  }
  std::string rest_out;
  std::string rest_err;
  if (!failure && !line_too_long) failure = channel->Finish(rest_out, rest_err);
  line_too_long = line_too_long || !out.Finish() || !err.Finish();
  // The result holds all standard output lines before the error lines, whatever order they were
  // logged in.
  std::vector<std::string> lines = out_lines;
  lines.insert(lines.end(), err_lines.begin(), err_lines.end());
  // An overlong line outranks the deadline and any other failure, and the lines kept so far are
  // still returned.
  if (line_too_long) {
    channel->Shut();
    return core::RunOutcome{
        core::JoinLines(lines), -1,
        core::Errorf("failed to read from stdout %q: %w", text, core::Error("bufio.Scanner: token too long"))};
  }
  // Tested before `failure`, so that an error seen after the deadline is reported as a timeout.
  if (context.DeadlineExceeded())
    return core::RunOutcome{core::JoinLines(lines), -1, core::Errorf("timed out to execute: %q", text)};
  if (failure) {
    // A failure that carries no exit status gives -1, the same code as a command that could not be
    // started.
    return core::RunOutcome{core::JoinLines(lines), failure->ExitStatus().value_or(-1),
                            core::Errorf("failed to execute %q %s: %w", text, lines, *failure)};
  }
  log(core::Sprintf("Executed: %s", text));
  return core::RunOutcome{core::JoinLines(lines), 0, std::nullopt};
}

core::CapturedRun SshRunner::Capture(const core::Context& context, const core::Command& command) {
  core::CapturedRun run;
  auto channel = start(*connection_, context, std::monostate{}, {}, command);
  if (!channel) {
    run.error = channel.error();
    return run;
  }
  // Output and error are both filled in, so a failed command still hands over what Finish
  // collected.
  run.error = channel->Finish(run.std_out, run.std_err);
  run.deadline_passed = context.DeadlineExceeded();
  return run;
}

}  // namespace mivra::ssh
