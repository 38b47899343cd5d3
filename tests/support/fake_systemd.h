// The service manager stand-in tests/tools/fake_systemd.py, run on a private D-Bus socket for the life
// of the object and stopped by its PID.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/context.h"

extern char** environ;

namespace mivra::testing {

class FakeSystemd {
 public:
  FakeSystemd() = default;
  ~FakeSystemd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  // Starts the fake on `socket`, serving also `units` ("name=outcome"), and waits until it accepts
  // connections. Returns why it cannot run here (for MIVRA_REQUIRE_PEER), "" when it runs; any other
  // failure is a test failure.
  std::string Start(const std::string& socket, const std::vector<std::string>& units = {}) {
    using namespace std::chrono_literals;
    const char* tools = std::getenv("MIVRA_TEST_TOOLS");
    if (tools == nullptr) {
      ADD_FAILURE() << "MIVRA_TEST_TOOLS must name the tests/tools directory";
      return "";
    }
    if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is not installed";
    std::vector<std::string> args = {kPython, std::string(tools) + "/fake_systemd.py", socket};
    args.insert(args.end(), units.begin(), units.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kPython, nullptr, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "failed to start " << args[1];
      return "";
    }
    int status = 0;
    const auto ready = core::Poll(core::Context::Background(), 20ms, 10s, [&] {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      return acceptsConnections(socket);
    });
    if (ready != core::PollOutcome::Satisfied) ADD_FAILURE() << "the fake manager did not listen on " << socket;
    if (pid_ < 0 && WIFEXITED(status) && WEXITSTATUS(status) == 3) return "python3-gi (Gio) is not installed";
    if (pid_ < 0) ADD_FAILURE() << "the fake manager ended early with wait status " << status;
    return "";
  }

 private:
  static constexpr const char* kPython = "/usr/bin/python3";

  // The socket file appears when it is bound, a moment before it listens: only a connect proves it.
  static bool acceptsConnections(const std::string& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
  }

  pid_t pid_ = -1;
};

}  // namespace mivra::testing
