// Running a piece of a test inside a network namespace of its own, so that it may use any port and
// any setting of the network stack without meeting the machine's.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/exec.h"

namespace mivra::testing {

// Runs `body` on a thread of its own inside a new network namespace, after `ip` with each of `ip_commands`
// (the loopback interface is brought up first). Sockets, threads and programs that thread starts stay in
// the namespace, which goes away with them. Returns why it could not, or an empty text.
inline std::string InNetworkNamespace(const std::vector<std::vector<std::string>>& ip_commands,
                                      const std::function<void()>& body) {
  std::string why_not;
  std::jthread([&why_not, &ip_commands, &body] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why_not = std::string("cannot create a network namespace: ") + std::strerror(errno);
      return;
    }
    std::vector<std::vector<std::string>> setup = {{"link", "set", "lo", "up"}};
    setup.insert(setup.end(), ip_commands.begin(), ip_commands.end());
    for (const auto& args : setup) {
      if (auto done = core::Local().Exec({"ip", args}); !done) {
        why_not = "cannot set up the namespace with ip (iproute2): " + done.error().Message();
        return;
      }
    }
    body();
  });
  return why_not;
}

// Inside a namespace of InNetworkNamespace: makes IPv6 sockets bound to "::" IPv6-only by default, as
// the sysctl net.ipv6.bindv6only=1 does on some hosts. Returns whether it worked.
inline bool SetBindV6Only() {
  std::ofstream setting("/proc/sys/net/ipv6/bindv6only");
  setting << "1\n";
  setting.close();
  std::ifstream check("/proc/sys/net/ipv6/bindv6only");
  std::string value;
  check >> value;
  return value == "1";
}

}  // namespace mivra::testing
