#include "core/go_format.h"
#include "ssh/channel.h"
#include "ssh/ssh.h"

namespace mivra::ssh {
namespace {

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

// Gathers a stream's lines as chunks arrive, handing each finished one to the log.
class LineCollector {
 public:
  explicit LineCollector(const core::LogFunction& log) : log_(&log) {}

  // Takes a chunk of the stream.
  void Feed(std::string_view chunk) {
    for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
      partial_.append(chunk.substr(0, newline));
      chunk.remove_prefix(newline + 1);
      emit();
    }
    partial_.append(chunk);
  }
  // The lines, the last one without a line feed included.
  std::vector<std::string> Finish() {
    if (!partial_.empty()) emit();
    return std::move(lines_);
  }

 private:
  void emit() {
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    (*log_)(partial_);
    lines_.push_back(std::move(partial_));
    partial_.clear();
  }

  const core::LogFunction* log_;
  std::string partial_;
  std::vector<std::string> lines_;
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

// Opens a session and starts the command with the extra environment entries, handing it `input`.
core::Result<Channel> start(Connection& connection, const core::Context& context, const core::Input& input,
                            const std::vector<std::string>& extra_env, const core::Command& command) {
  auto channel = Channel::Open(connection, context);
  if (!channel) return std::unexpected(core::Errorf("failed to start new ssh session: %w", channel.error()));
  std::string line;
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

  LineCollector out(log);
  LineCollector err(log);
  std::optional<core::Error> failure;
  for (;;) {
    auto chunk = channel->ReadSome();
    if (!chunk) {
      failure = chunk.error();
      break;
    }
    out.Feed(chunk->std_out);
    err.Feed(chunk->std_err);
    if (chunk->end) break;
  }
  std::string rest_out;
  std::string rest_err;
  if (!failure) failure = channel->Finish(rest_out, rest_err);
  std::vector<std::string> lines = out.Finish();
  std::vector<std::string> err_lines = err.Finish();
  lines.insert(lines.end(), err_lines.begin(), err_lines.end());
  if (context.DeadlineExceeded())
    return core::RunOutcome{joinLines(lines), -1, core::Errorf("timed out to execute: %q", text)};
  if (failure) {
    return core::RunOutcome{joinLines(lines), failure->ExitStatus().value_or(-1),
                            core::Errorf("failed to execute %q %s: %w", text, lines, *failure)};
  }
  log(core::Sprintf("Executed: %s", text));
  return core::RunOutcome{joinLines(lines), 0, std::nullopt};
}

core::CapturedRun SshRunner::Capture(const core::Context& context, const core::Command& command) {
  core::CapturedRun run;
  auto channel = start(*connection_, context, std::monostate{}, {}, command);
  if (!channel) {
    run.error = channel.error();
    return run;
  }
  run.error = channel->Finish(run.std_out, run.std_err);
  run.deadline_passed = context.DeadlineExceeded();
  return run;
}

}  // namespace mivra::ssh
