// The check-only report: the pre-checks plus the Docker engine and the hostname, as text and JSON.
#include "install/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include "core/go_format.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "net/http_server.h"
#include "support/fake_dns_server.h"
#include "support/missing_peer.h"
#include "unit/install/fed_host.h"

namespace mivra::install {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fed host whose engine socket is absent and whose hostname the loopback resolver answers.
class PreflightTest : public ::testing::Test {
 protected:
  // Built on each call, so a test can change the fed facts first. With no systemd resolver files
  // and the fake's port in dns, lookups go to the fake server instead of the network.
  PreflightHost Host() const {
    return PreflightHost{.checks = fed.Host(),
                         .hostname = "web.nxt.test",
                         .resolvers = {.resolv_conf = fed.scratch / "resolv.conf", .systemd_resolvers = {}},
                         .dns = {.port = dns.Port()}};
  }

  // The order of these members matters: docker_host builds its path from fed.scratch, so fed has
  // to be constructed first.
  FedHost fed;
  // Knows one name, written with the trailing dot of a full DNS name. Any other name gets no
  // address from it.
  testing::FakeDnsServer dns{"127.0.0.1", testing::AnsweringAddresses({{"web.nxt.test.", "127.0.0.10"}})};
  testing::ScopedEnv resolver{"MIVRA_PUBLIC_RESOLVER", "127.0.0.1"};
  // No test creates docker.sock, so by default the host has no engine.
  testing::ScopedEnv docker_host{"DOCKER_HOST", "unix://" + (fed.scratch / "docker.sock")};
};

TEST_F(PreflightTest, APassingHostPrintsOkLinesAndExitsZero) {
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  const PreflightReport report = RunPreflight(Host());
  EXPECT_EQ(PreflightExitStatus(report), 0);

  const std::string text = RenderPreflightText(report);
  std::vector<std::string> starts;
  // The status takes 6 characters and the padded id 16, so 22 characters hold both and stop before
  // the measured text, which differs between machines. The final empty entry comes from the
  // newline that ends the report.
  for (const std::string& line : core::Split(text, '\n')) starts.push_back(line.substr(0, 22));
  EXPECT_THAT(starts, ElementsAre("ok    root            ", "ok    os              ", "ok    kernel          ",
                                  "ok    installed       ", "ok    virtualization  ", "ok    ports           ",
                                  "ok    memory          ", "ok    disk            ", "ok    docker          ",
                                  "ok    dns             ", "preflight passed", ""));
  EXPECT_THAT(text, HasSubstr("measured: web.nxt.test resolves to [127.0.0.10]"));
  // A host without an engine passes the docker check, as its "ok" line above shows. Only an engine
  // that is there but does not answer is a failure.
  EXPECT_THAT(text, HasSubstr("measured: no engine at unix://" + (fed.scratch / "docker.sock")));

  const auto json = nlohmann::json::parse(RenderPreflightJson(report));
  EXPECT_TRUE(json["ok"].get<bool>());
  // Eight pre-checks plus docker and dns.
  EXPECT_EQ(json["checks"].size(), 10U);
  // A passing check keeps its message and fix keys with empty strings, so a reader of the JSON
  // finds the same keys in each entry.
  EXPECT_EQ(json["checks"][0], nlohmann::json::parse(R"({"id":"root","ok":true,"measured":"uid 0",
                                                         "required":"uid 0","message":"","fix":""})"));
}

TEST_F(PreflightTest, AFailedCheckGetsItsErrorAndFixAndExitsOne) {
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  fed.SetUid("1000", "1000");
  const PreflightReport report = RunPreflight(Host());
  EXPECT_EQ(PreflightExitStatus(report), 1);

  const std::vector<std::string> lines = core::Split(RenderPreflightText(report), '\n');
  ASSERT_GE(lines.size(), 3U);
  // The runs of spaces are matched loosely, so the width of the columns can change without
  // breaking this test.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("FAIL  root +measured: uid 1000 +required: uid 0"));
  EXPECT_EQ(lines[1], "      error: the installer was executed under a non-root user");
  EXPECT_EQ(lines[2], "      fix: run the installer as root, for example with sudo");
  // The text ends in a newline, which makes the last element empty and the summary the one before
  // it.
  EXPECT_EQ(lines[lines.size() - 2], "preflight failed: 1 of 10 checks failed");

  const auto json = nlohmann::json::parse(RenderPreflightJson(report));
  EXPECT_FALSE(json["ok"].get<bool>());
  EXPECT_FALSE(json["checks"][0]["ok"].get<bool>());
  EXPECT_EQ(json["checks"][0]["message"], "the installer was executed under a non-root user");
  EXPECT_EQ(json["checks"][0]["fix"], "run the installer as root, for example with sudo");
  // The check after the failed one was still run and reported as good.
  EXPECT_TRUE(json["checks"][1]["ok"].get<bool>());
}

TEST_F(PreflightTest, TheHostnameMustResolveThroughTheRemoteResolvers) {
  PreflightHost host = Host();
  host.hostname = "missing.nxt.test";
  PreCheckResult result = CheckHostnameResolves(host);
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.error->Message(), R"(failed to resolve "missing.nxt.test" with any of [127.0.0.1])");
  EXPECT_EQ(result.fix, "create a DNS A record for missing.nxt.test that points at this server");

  // An empty hostname gets its own error instead of a failed lookup.
  host.hostname = "";
  EXPECT_EQ(CheckHostnameResolves(host).error->Message(), "no hostname to resolve");

  // An address of either family needs no DNS record, so it passes as it is.
  for (const std::string address : {"203.0.113.7", "2001:db8::7"}) {
    host.hostname = address;
    result = CheckHostnameResolves(host);
    EXPECT_TRUE(result.Ok()) << address;
    EXPECT_EQ(result.measured, address + " is an IP address");
  }
  // The single query belongs to missing.nxt.test. The empty name and the two addresses were
  // settled without asking the server.
  EXPECT_EQ(dns.Queries().size(), 1U);
}

TEST_F(PreflightTest, AnEngineAddressThatDoesNotAnswerFails) {
  // A socket file left behind with nothing listening.
  const std::string stale = fed.scratch / "stale.sock";
  {
    // Closing the descriptor at the end of this block does not remove the socket file, so the path
    // stays while connections to it are refused.
    const core::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    // The structure starts out zeroed and at most one byte less than the array is copied, so the
    // path always ends in a zero byte.
    stale.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  // The TCP counterpart of the stale file: the connection is made but closed before any HTTP
  // answer.
  const testing::ClosingListener closing;
  for (const std::string& engine : {"unix://" + stale, core::Sprintf("tcp://127.0.0.1:%d", closing.Port())}) {
    // Replaces the fixture's DOCKER_HOST for this round. It has to be set before CheckDockerEngine
    // runs.
    const testing::ScopedEnv pointed("DOCKER_HOST", engine);
    const PreCheckResult result = CheckDockerEngine(Host());
    EXPECT_FALSE(result.Ok()) << engine;
    EXPECT_EQ(result.measured, "no answer at " + engine);
    EXPECT_THAT(result.fix, HasSubstr("start the Docker engine"));
  }
}

TEST_F(PreflightTest, AnAnsweringEngineGivesItsVersion) {
  auto engine = net::HttpServer::Start({}, [](const net::ServerRequest& request) {
    // Only the end of the path is compared, so a prefix in front of "/version" makes no
    // difference. Other requests get a plain "OK".
    if (request.target.ends_with("/version")) {
      return net::ServerResponse{.body = R"({"Version":"20.10.24","ApiVersion":"1.41","MinAPIVersion":"1.12"})"};
    }
    return net::ServerResponse{.body = "OK"};
  });
  ASSERT_TRUE(engine) << engine.error().Message();
  const std::string address = core::Sprintf("tcp://127.0.0.1:%d", (*engine)->Port());
  const testing::ScopedEnv pointed("DOCKER_HOST", address);
  const PreCheckResult result = CheckDockerEngine(Host());
  EXPECT_TRUE(result.Ok()) << result.error->Message();
  // The report uses the engine's Version, not its ApiVersion, and names the address it was reached
  // at.
  EXPECT_EQ(result.measured, "Docker 20.10.24 at " + address);
}

}  // namespace
}  // namespace mivra::install
