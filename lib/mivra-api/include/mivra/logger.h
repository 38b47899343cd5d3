// Where the API client sends its debug and error lines.
#pragma once

#include <string>
#include <string_view>

#include "core/go_format.h"

namespace mivra {

// Receives the client's log lines; the formats take Go's printf verbs.
class Logger {
 public:
  virtual ~Logger() = default;

  // Formats and logs a debug line.
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) {
    Debug(core::Sprintf(format, args...));
  }
  // Formats and logs a warning line.
  template <class... Args>
  void Warningf(std::string_view format, const Args&... args) {
    Warning(core::Sprintf(format, args...));
  }
  // Formats and logs an error line.
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) {
    Error(core::Sprintf(format, args...));
  }

  // Logs one formatted debug line.
  virtual void Debug(const std::string& message) = 0;
  // Logs one formatted warning line.
  virtual void Warning(const std::string& message) = 0;
  // Logs one formatted error line.
  virtual void Error(const std::string& message) = 0;
};

// A logger that drops every line; the client's default.
class NullLogger final : public Logger {
 public:
  void Debug(const std::string& /*message*/) override {}
  void Warning(const std::string& /*message*/) override {}
  void Error(const std::string& /*message*/) override {}
};

}  // namespace mivra
