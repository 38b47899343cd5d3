// The process logger: every line goes to the installation log and, unless quiet, the terminal.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/go_format.h"

namespace mivra::logger {

// Severity, most severe first.
enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// How each line is written.
enum class Format {
  ColouredText,  // coloured level, bracketed timestamp, message (the default)
  Json,          // one JSON object per line: level, msg, time
  PlainText,     // time="..." level=... msg="..." without colours (the update service)
};

// Directory of the installation log.
inline constexpr std::string_view kLogDirectory = "/var/log/mivra";
// File name of the installation log inside its directory.
inline constexpr std::string_view kLogFileName = "installer.log";

// A logger bound to one open log file and one terminal descriptor.
class Logger {
 public:
  // Creates `directory` (one level) if missing and opens its installer.log for appending, mode 0600.
  static core::Result<std::unique_ptr<Logger>> Open(std::string_view directory, int terminal_fd = STDOUT_FILENO);
  // A logger without a log file that writes to `terminal_fd` only (for modes that change nothing on the host).
  static std::unique_ptr<Logger> TerminalOnly(int terminal_fd);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Path of the log file.
  const std::string LogFilePath;

  // Drops lines less severe than `level`.
  void SetLevel(Level level);
  // Whether a line at `level` would be written.
  [[nodiscard]] bool Enabled(Level level) const;
  // Chooses the line format.
  void SetFormat(Format format);
  // Writes to the log file only (what -quiet does).
  void SetOutputToFile();
  // Writes to the log file and the terminal, file first (the default).
  void SetOutputToFileAndStdout();
  // The open log file, for copying a program's output into the log; -1 for a terminal-only logger.
  [[nodiscard]] int GetFileOutput() const { return file_fd_; }
  // Receives every message of Fatalf and ErrorSentryf before it is logged.
  void SetCrashReporter(std::function<void(const std::string&)> reporter);

  // Logs `message` verbatim at `level`.
  void Log(Level level, std::string_view message);

  // Formats with Go's printf verbs and logs at the named level.
  template <class... Args>
  void Tracef(std::string_view format, const Args&... args) {
    logf(Level::Trace, format, args...);
  }
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) {
    logf(Level::Debug, format, args...);
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) {
    logf(Level::Info, format, args...);
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) {
    logf(Level::Warning, format, args...);
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) {
    logf(Level::Error, format, args...);
  }

  // Hands the message to the crash reporter, logs it at fatal level and exits with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
    const std::string message = core::Sprintf(format, args...);
    report(message);
    Fatal(message);
  }
  // Logs at fatal level and exits with status 1, without a crash report.
  template <class... Args>
  [[noreturn]] void FatalNoReportf(std::string_view format, const Args&... args) {
    Fatal(core::Sprintf(format, args...));
  }
  // Logs the message at fatal level and exits with status 1, without a crash report.
  [[noreturn]] void Fatal(std::string_view message);
  // Logs at error level, then hands the message to the crash reporter.
  template <class... Args>
  void ErrorSentryf(std::string_view format, const Args&... args) {
    const std::string message = core::Sprintf(format, args...);
    Log(Level::Error, message);
    report(message);
  }
  // Hands the message to the crash reporter without logging it.
  void Report(const std::string& message) { report(message); }
  // Logs a warning to the file only, then writes to the file and the terminal again.
  template <class... Args>
  void ToFileWarnf(std::string_view format, const Args&... args) {
    toFileWarn(core::Sprintf(format, args...));
  }
  // Shows `text` as the terminal's in-place status line of `owner`, drawn again below every later terminal
  // line; nothing happens while another owner holds the line or the terminal is off.
  void ShowStatusLine(const void* owner, std::string_view text);
  // Ends the status line of `owner` with a line feed, so that it stays above later lines, and frees the line.
  void EndStatusLine(const void* owner);
  // Prints the values, separated by blanks, as one line on standard output; not a log entry.
  template <class... Args>
  void Println(const Args&... args) {
    println({core::Sprintf("%v", args)...});
  }

 private:
  Logger(std::string path, int file_fd, int terminal_fd);
  template <class... Args>
  void logf(Level level, std::string_view format, const Args&... args) {
    if (Enabled(level)) Log(level, core::Sprintf(format, args...));
  }
  void report(const std::string& message);
  void toFileWarn(std::string_view message);
  void println(std::initializer_list<std::string> values);
  // Writes whole lines to the terminal above the status line; the caller holds the mutex.
  void writeTerminalLines(std::string_view lines);
  // Ends the status line, if any, with a line feed; the caller holds the mutex.
  void endStatusLine();

  const int file_fd_;
  const int terminal_fd_;
  mutable std::mutex mutex_;
  Level level_ = Level::Info;
  Format format_ = Format::ColouredText;
  bool to_terminal_ = true;
  const void* status_owner_ = nullptr;  // who holds the status line; null while there is none
  std::string status_text_;
  std::function<void(const std::string&)> crash_reporter_;
};

// Formats one entry as a line, newline included.
std::string FormatLine(Format format, Level level, std::string_view message, std::time_t when);

// Lets long steps show an in-place status line on the terminal, or keeps them from it (the default); start-up
// decides for the whole process.
void SetStatusLines(bool on);
// Whether long steps show a status line.
bool StatusLinesOn();

// The process logger, created on first use over /var/log/mivra/installer.log; a failure
// to set up the log ends the process with status 1.
Logger& Get();
// The process logger if something has already started it, else null; never creates the log.
Logger* IfStarted();
// Makes `logger` the process logger if none exists yet (tests log to a directory of their own);
// returns whether it was taken.
bool Install(std::unique_ptr<Logger> logger);
// Sets the crash reporter of the process logger, now if it is started, else as soon as it starts;
// never creates the log.
void SetProcessCrashReporter(std::function<void(const std::string&)> reporter);

}  // namespace mivra::logger
