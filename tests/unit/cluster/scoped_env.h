// Environment variables set for the life of an object.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace mivra::testing {

// Sets `name` to `value`, and gives it back its earlier value (or unsets it) at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* earlier = std::getenv(name_.c_str()); earlier != nullptr) earlier_ = earlier;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (earlier_) {
      ::setenv(name_.c_str(), earlier_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> earlier_;
};

}  // namespace mivra::testing
