// A pseudo-terminal for tests of terminal questions: the code under test works on its terminal side,
// the test types and reads on the other.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace mivra::testing {

// A pseudo-terminal and what its terminal side has shown.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    if (::openpty(&typist_, &terminal_, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty failed";
  }
  ~PseudoTerminal() {
    ::close(typist_);
    ::close(terminal_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The terminal side, for the code under test.
  [[nodiscard]] int Terminal() const { return terminal_; }

  // What the terminal has shown until `text` appeared (line ends without their carriage returns), or all
  // it showed before going quiet for 10 s.
  std::string ShownUntil(std::string_view text) {
    while (shown_.find(text) == std::string::npos) {
      pollfd ready{typist_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) break;
      char buffer[256];
      const ssize_t got = ::read(typist_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] != '\r') shown_ += buffer[i];
      }
    }
    return shown_;
  }
  // Types `keys` as they are.
  void Type(std::string_view keys) const {
    ASSERT_EQ(::write(typist_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

 private:
  int typist_ = -1;
  int terminal_ = -1;
  std::string shown_;
};

}  // namespace mivra::testing
