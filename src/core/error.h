// Errors as values: an exact message text, an optional cause and structured facts.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mivra::core {

// Facts about a failure that callers may test instead of parsing the message.
struct ErrorFacts {
  std::optional<int> exit_status;  // exit status of a host program
  std::optional<int> sys_errno;    // errno of a failed system call
  std::optional<int> http_status;  // status code of an HTTP answer
};

// A failure: the text shown to the user, plus the error it wraps and its facts.
class Error {
 public:
  // An error with this exact message and no cause.
  explicit Error(std::string message);
  // An error whose message is already formatted and which wraps `cause`.
  Error(std::string message, Error cause);

  // "context: <this message>", keeping this error as the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;
  // A copy carrying the exit status of a host program.
  [[nodiscard]] Error WithExitStatus(int status) const;
  // A copy carrying the errno of a failed system call.
  [[nodiscard]] Error WithErrno(int number) const;
  // A copy carrying the status code of an HTTP answer.
  [[nodiscard]] Error WithHttpStatus(int status) const;

  // The full message text.
  [[nodiscard]] const std::string& Message() const { return message_; }
  // The wrapped error, or null.
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }
  // The first exit status found along the cause chain.
  [[nodiscard]] std::optional<int> ExitStatus() const;
  // The first errno found along the cause chain.
  [[nodiscard]] std::optional<int> Errno() const;
  // The first HTTP status found along the cause chain.
  [[nodiscard]] std::optional<int> HttpStatus() const;

 private:
  template <class Fact>
  [[nodiscard]] std::optional<int> findFact(Fact fact) const;

  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorFacts facts_;
};

// The outcome of an operation: a value or an error.
template <class T>
using Result = std::expected<T, Error>;

// An error from a system call: "<what>: <strerror(errno)>" with errno kept as a fact.
Error SystemError(std::string_view what, int number);

}  // namespace mivra::core
