/*
 * Formats log entries, writes them to a log file, a terminal or both, and keeps the one logger the
 * process shares. An entry passes the level check in Log, becomes a line in FormatLine and goes to
 * the file first, then to the terminal, where writeTerminalLines keeps a status line below it. A
 * logger's mutex guards its level, format, terminal switch, status line and crash reporter; it is
 * not recursive, so helpers that expect it held must not lock it. The process logger is set once,
 * by whichever of Install and Get comes first.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/files.h"

namespace mivra::logger {
namespace {

constexpr const char* kTimeLayout = "%Y-%m-%d %H:%M:%S";
// Moves to the start of the terminal's line.
constexpr std::string_view kLineStart = "\r";
// Erases from the cursor to the end of the line.
constexpr std::string_view kEraseToLineEnd = "\x1b[K";

struct LevelStyle {
  std::string_view name;   // lower-case name used by JSON and plain lines
  std::string_view badge;  // four upper-case letters of the coloured line
  int colour;              // ANSI colour of the badge
};

// Indexed by the numeric value of Level, so the rows must stay in the enum's order: Level::Warning
// is 3 and picks the fourth row.
constexpr std::array<LevelStyle, 7> kStyles = {{
    {"panic", "PANI", 31},
    {"fatal", "FATA", 31},
    {"error", "ERRO", 31},
    {"warning", "WARN", 33},
    {"info", "INFO", 36},
    {"debug", "DEBU", 37},
    {"trace", "TRAC", 37},
}};

const LevelStyle& styleOf(Level level) { return kStyles[static_cast<std::size_t>(level)]; }

std::string timestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // The layout gives 19 characters for a four-digit year, which fits with the closing null.
  std::array<char, 32> buffer{};
  const std::size_t length = std::strftime(buffer.data(), buffer.size(), kTimeLayout, &local);
  return std::string(buffer.data(), length);
}

// A value of a plain line, quoted when it holds anything but simple word characters.
std::string plainValue(std::string_view value) {
  // An empty value does not count as simple, so it is quoted and stays visible after the equals
  // sign. Timestamps are quoted too, because of their blank and colons.
  const bool simple = !value.empty() && value.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-._/@^+") == std::string_view::npos;
  return simple ? std::string(value) : core::Quote(value);
}

// Removes one newline at most. FormatLine appends its own, so a message that already ends in one
// does not leave an empty line behind it.
std::string_view withoutFinalNewline(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

// `text` cut to fit one row of the terminal `fd`, so that a return to the row's start reaches all of it; whole
// when `fd` tells no width.
std::string_view fittedToRow(int fd, std::string_view text) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return text;
  // The last column stays free: a terminal 80 columns wide gets at most 79 bytes.
  return text.substr(0, std::min<std::size_t>(text.size(), size.ws_col - 1u));
}

// _Exit runs no destructors and no exit handlers, so output still buffered in cout and the C
// streams has to be flushed first or it would be lost.
[[noreturn]] void exitWithStatusOne() {
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

std::string FormatLine(Format format, Level level, std::string_view message, std::time_t when) {
  const LevelStyle& style = styleOf(level);
  switch (format) {
    case Format::Json: {
      const nlohmann::json line = {{"level", style.name}, {"msg", message}, {"time", timestamp(when)}};
      // Invalid UTF-8 in the message is replaced; the library's default handler would throw
      // instead. A final newline of the message is not removed here but stays in msg, escaped.
      return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    case Format::PlainText:
      return "time=" + plainValue(timestamp(when)) + " level=" + std::string(style.name) +
             " msg=" + plainValue(withoutFinalNewline(message)) + "\n";
    case Format::ColouredText:
      break;
  }
  return "\x1b[" + std::to_string(style.colour) + "m" + std::string(style.badge) + "\x1b[0m[" + timestamp(when) + "] " +
         std::string(withoutFinalNewline(message)) + "\n";
}

Logger::Logger(std::string path, int file_fd, int terminal_fd)
    : LogFilePath(std::move(path)), file_fd_(file_fd), terminal_fd_(terminal_fd) {}

Logger::~Logger() {
  // Only the file belongs to the logger; the terminal descriptor is left open.
  if (file_fd_ >= 0) ::close(file_fd_);
}

std::unique_ptr<Logger> Logger::TerminalOnly(int terminal_fd) {
  return std::unique_ptr<Logger>(new Logger("", -1, terminal_fd));
}

core::Result<std::unique_ptr<Logger>> Logger::Open(std::string_view directory, int terminal_fd) {
  const std::string dir(directory);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    // The umask can take bits away from the mode given to mkdir, so chmod sets it again. A
    // directory that already exists keeps its mode.
    if (::mkdir(dir.c_str(), 0755) != 0 || ::chmod(dir.c_str(), 0755) != 0) {
      return std::unexpected(
          core::Errorf("can't create log directory %q: %s", dir, core::SystemError("mkdir " + dir, errno)));
    }
  }
  std::string path = dir + "/" + std::string(kLogFileName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(core::Errorf("error opening file %q: %v", path, core::SystemError("open " + path, errno)));
  }
  // The mode given to open counts only for a new file; this also narrows one that was already
  // there.
  if (::fchmod(fd, 0600) != 0) {
    // Kept before close, which may change errno.
    const int number = errno;
    ::close(fd);
    return std::unexpected(
        core::Errorf("failed to chmod log file %q: %s", path, core::SystemError("chmod " + path, number)));
  }
  return std::unique_ptr<Logger>(new Logger(std::move(path), fd, terminal_fd));
}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

bool Logger::Enabled(Level level) const {
  std::lock_guard lock(mutex_);
  // A smaller value is more severe: with the level at Info (4), Warning (3) passes and Debug (5)
  // does not.
  return level <= level_;
}

void Logger::SetFormat(Format format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

void Logger::SetOutputToFile() {
  std::lock_guard lock(mutex_);
  to_terminal_ = false;
}

void Logger::SetOutputToFileAndStdout() {
  std::lock_guard lock(mutex_);
  to_terminal_ = true;
}

void Logger::SetCrashReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard lock(mutex_);
  crash_reporter_ = std::move(reporter);
}

void Logger::Log(Level level, std::string_view message) {
  std::lock_guard lock(mutex_);
  // Needed although logf asks Enabled first: Fatal and ErrorSentryf call Log directly, and the
  // level may change between the two checks.
  if (level > level_) return;
  const std::string line = FormatLine(format_, level, message, std::time(nullptr));
  // A log write that fails has nowhere to be reported; the line is dropped.
  if (file_fd_ >= 0) (void)core::WriteAll(file_fd_, line);
  if (to_terminal_) writeTerminalLines(line);
}

void Logger::ShowStatusLine(const void* owner, std::string_view text) {
  std::lock_guard lock(mutex_);
  // The first owner to arrive holds the line until its EndStatusLine; until then it alone can
  // redraw it.
  if (!to_terminal_ || (status_owner_ != nullptr && status_owner_ != owner)) return;
  status_owner_ = owner;
  // Kept as shown, so that writeTerminalLines can draw the same text again. The erase after it
  // removes what is left of a longer earlier text.
  status_text_ = fittedToRow(terminal_fd_, text);
  (void)core::WriteAll(terminal_fd_, std::string(kLineStart) + status_text_ + std::string(kEraseToLineEnd));
}

void Logger::EndStatusLine(const void* owner) {
  std::lock_guard lock(mutex_);
  if (status_owner_ == owner) endStatusLine();
}

void Logger::endStatusLine() {
  if (status_owner_ == nullptr) return;
  status_owner_ = nullptr;
  status_text_.clear();
  (void)core::WriteAll(terminal_fd_, "\n");
}

void Logger::writeTerminalLines(std::string_view lines) {
  // While a status line is shown, the new lines overwrite it from the start of its row and its
  // text is drawn again below them. This works only if the lines end in a newline.
  if (status_owner_ == nullptr) {
    (void)core::WriteAll(terminal_fd_, lines);
    return;
  }
  (void)core::WriteAll(terminal_fd_, std::string(kLineStart) + std::string(kEraseToLineEnd) + std::string(lines) +
                                         status_text_ + std::string(kEraseToLineEnd));
}

void Logger::Fatal(std::string_view message) {
  {
    // The process ends here: the status line stays above the fatal line.
    std::lock_guard lock(mutex_);
    // The block releases the mutex before Log takes it; holding it across that call would
    // deadlock.
    endStatusLine();
  }
  Log(Level::Fatal, message);
  exitWithStatusOne();
}

void Logger::report(const std::string& message) {
  std::function<void(const std::string&)> reporter;
  {
    std::lock_guard lock(mutex_);
    // Copied under the mutex but called without it, so that a reporter which logs through this
    // logger does not deadlock.
    reporter = crash_reporter_;
  }
  if (reporter) reporter(message);
}

void Logger::toFileWarn(std::string_view message) {
  std::lock_guard lock(mutex_);
  if (level_ >= Level::Warning && file_fd_ >= 0) {
    (void)core::WriteAll(file_fd_, FormatLine(format_, Level::Warning, message, std::time(nullptr)));
  }
  to_terminal_ = true;
}

void Logger::println(std::initializer_list<std::string> values) {
  std::string line;
  bool first = true;
  for (const std::string& value : values) {
    if (!first) line += ' ';
    first = false;
    line += value;
  }
  line += '\n';
  // Neither the level nor the terminal switch is consulted, and nothing goes to the file.
  std::lock_guard lock(mutex_);
  writeTerminalLines(line);
}

namespace {

std::atomic<bool> status_lines = false;
std::once_flag process_logger_once;
std::unique_ptr<Logger> process_logger;
// The process logger once it exists; read without taking the once flag.
std::atomic<Logger*> started_logger = nullptr;
// Guards process_crash_reporter and the start of the process logger, so that the reporter reaches it.
std::mutex process_crash_reporter_mutex;
std::function<void(const std::string&)> process_crash_reporter;

// Makes `logger` the process logger, with the process's crash reporter.
void start(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(process_crash_reporter_mutex);
  process_logger = std::move(logger);
  if (process_crash_reporter) process_logger->SetCrashReporter(process_crash_reporter);
  // Stored last, so that whoever reads started_logger finds a logger that already has its crash
  // reporter.
  started_logger = process_logger.get();
}

}  // namespace

void SetStatusLines(bool on) { status_lines = on; }

bool StatusLinesOn() { return status_lines; }

// A logger that is not taken is destroyed with the parameter, which closes its file.
bool Install(std::unique_ptr<Logger> logger) {
  bool taken = false;
  std::call_once(process_logger_once, [&] {
    start(std::move(logger));
    taken = true;
  });
  return taken;
}

void SetProcessCrashReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard lock(process_crash_reporter_mutex);
  process_crash_reporter = std::move(reporter);
  // With the mutex held, either start has finished and the reporter is passed on here, or start
  // runs later and picks it up itself.
  if (Logger* logger = started_logger) logger->SetCrashReporter(process_crash_reporter);
}

Logger& Get() {
  // Concurrent first callers wait until one of them has finished the start. After a successful
  // Install the lambda is skipped.
  std::call_once(process_logger_once, [] {
    auto opened = Logger::Open(kLogDirectory);
    if (!opened) {
      // Standard error is the only output before the log exists.
      (void)core::WriteAll(
          STDERR_FILENO, FormatLine(Format::ColouredText, Level::Fatal, opened.error().Message(), std::time(nullptr)));
      exitWithStatusOne();
    }
    start(std::move(*opened));
  });
  return *process_logger;
}

Logger* IfStarted() { return started_logger; }

}  // namespace mivra::logger
