/*
 * Builds error values and chains them. Wrapping puts the old error behind a new message, the With
 * functions return an altered copy, and the fact getters walk the chain from the outermost error
 * inwards. A fact set deep down therefore stays readable after wrapping, unless an outer error
 * carries its own.
 */
#include "core/error.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace mivra::core {

Error::Error(std::string message) : message_(std::move(message)) {}

// The cause is held shared and const, so copies of an error share one chain instead of duplicating
// it.
Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

// The new error starts with empty facts; those of this one are still found through the cause.
Error Error::Wrap(std::string_view context) const {
  std::string message(context);
  message += ": ";
  message += message_;
  return Error(std::move(message), *this);
}

Error Error::WithExitStatus(int status) const {
  Error copy = *this;
  copy.facts_.exit_status = status;
  return copy;
}

Error Error::WithErrno(int number) const {
  Error copy = *this;
  copy.facts_.sys_errno = number;
  return copy;
}

Error Error::WithHttpStatus(int status) const {
  Error copy = *this;
  copy.facts_.http_status = status;
  return copy;
}

template <class Fact>
std::optional<int> Error::findFact(Fact fact) const {
  // The outermost error that has the fact wins.
  for (const Error* error = this; error != nullptr; error = error->Cause()) {
    if (auto value = error->facts_.*fact) return value;
  }
  return std::nullopt;
}

std::optional<int> Error::ExitStatus() const { return findFact(&ErrorFacts::exit_status); }
std::optional<int> Error::Errno() const { return findFact(&ErrorFacts::sys_errno); }
std::optional<int> Error::HttpStatus() const { return findFact(&ErrorFacts::http_status); }

Error SystemError(std::string_view what, int number) {
  std::string message(what);
  message += ": ";
  // Lower-case like every other message of the program: "no such file or directory".
  std::string description = strerrordesc_np(number) != nullptr ? strerrordesc_np(number) : "unknown error";
  if (!description.empty())
    description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  message += description;
  return Error(std::move(message)).WithErrno(number);
}

}  // namespace mivra::core
