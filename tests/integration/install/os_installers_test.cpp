// The distribution installers end with a real engine's answer; the host programs are recording shims.
#include "install/os_installers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_server.h"
#include "support/docker_bench.h"
#include "support/shims.h"

namespace mivra::install {
namespace {

// Runs each distribution's installer to its end and checks that it succeeds with a real engine
// answering. A loopback server takes the package server's place, shims take that of the host
// programs, and paths that do not exist steer the steps around the firewall and the package lock.
// The entries run in turn on one host and one set of shims, so the closing check of the recorded
// lines covers them all.
class OsInstallersBenchTest : public testing::DockerBenchTest {};

TEST_F(OsInstallersBenchTest, EveryEntrySucceedsOnceTheEngineAnswers) {
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  testing::Shims shims;
  // Gives the same body for every path, so all the entries can share it.
  auto started = net::HttpServer::Start({}, [](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, "signing key\n"};
  });
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  InstallHost host;
  host.package_server = "http://127.0.0.1:" + std::to_string((*started)->Port());
  host.firewalld.command_path = "/nonexistent/firewall-cmd";  // firewalld absent: its rules are no-ops
  host.apt.os_release = "/nonexistent/os-release";            // no dpkg lock to wait for

  for (const auto& [name, entry] :
       std::vector<std::pair<std::string, InstallOperation>>{{"CentOS 7", installOnCentOs7},
                                                             {"CentOS 8", installOnCentOs8},
                                                             {"Ubuntu 18", installOnUbuntu18},
                                                             {"Ubuntu 20", installOnUbuntu20},
                                                             {"Debian 10", installOnDebian10}}) {
    auto installed = entry(host);
    // Not fatal, so the remaining entries still run after one fails, and the name tells which it
    // was.
    EXPECT_TRUE(installed.has_value()) << name << ": " << installed.error().Message();
  }
  EXPECT_THAT(shims.Lines(), ::testing::Not(::testing::Contains(::testing::StartsWith("firewall-cmd"))));
}

}  // namespace
}  // namespace mivra::install
