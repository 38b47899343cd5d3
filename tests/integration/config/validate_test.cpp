// The hostname check inside a network namespace made by the test: its interfaces are known
// exactly, and the validation server can use the real port 80 without meeting the host's.
#include "config/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/exec.h"
#include "core/logger.h"
#include "net/http_server.h"
#include "support/fake_dns_server.h"
#include "support/missing_peer.h"
#include "support/network_namespace.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"
#include "unit/net/net_test_support.h"

namespace mivra::config {
namespace {

using namespace std::chrono_literals;
using testing::FakeDnsServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The in-test DNS server inside the namespace, asked as the public resolver.
constexpr const char* kResolverAddress = "127.0.0.4";
// The namespace's one non-loopback IPv4 address, on one end of a veth pair.
constexpr const char* kServerAddress = "198.18.0.1";

// Runs `body` inside a new network namespace: the loopback interface, which also carries a non-loopback
// IPv6 address, and a veth pair whose end mivra0 carries kServerAddress. Returns why it could not.
std::string inNetworkNamespace(const std::function<void()>& body) {
  return testing::InNetworkNamespace({{"link", "add", "mivra0", "type", "veth", "peer", "name", "mivra1"},
                                      {"addr", "add", std::string(kServerAddress) + "/24", "dev", "mivra0"},
                                      {"-6", "addr", "add", "fd00:18::1/64", "dev", "lo"},
                                      {"link", "set", "mivra0", "up"},
                                      {"link", "set", "mivra1", "up"}},
                                     body);
}

class NamespaceHostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearTestLog();
    logger::Get().SetLevel(logger::Level::Debug);
  }
  void TearDown() override { logger::Get().SetLevel(logger::Level::Info); }

  // Runs `check` in the namespace with a DNS server that knows server.nxt.test (the veth address) and
  // nat.nxt.test (a loopback address, so only the HTTP check can pass it).
  void run(const std::function<void(const HostnameCheckOptions&)>& check, bool bind_v6_only = false) {
    const std::string why_not = inNetworkNamespace([this, &check, bind_v6_only] {
      if (bind_v6_only) {
        ASSERT_TRUE(testing::SetBindV6Only()) << "cannot set net.ipv6.bindv6only";
      }
      FakeDnsServer dns(kResolverAddress, testing::AnsweringAddresses(
                                              {{"server.nxt.test.", kServerAddress}, {"nat.nxt.test.", "127.0.0.1"}}));
      check({.port = kHostnameValidationPort,
             .retry = {.retry_max = 3, .wait_min = 20ms, .wait_max = 50ms},
             .resolvers = {.resolv_conf = testing::WriteFile(dir_ / "resolv.conf", "nameserver 127.0.0.53\n"),
                           .systemd_resolvers = {}},
             .dns = {.port = dns.Port(), .timeout = 5s}});
    });
    MIVRA_REQUIRE_PEER(why_not);
  }

  const testing::ScratchDir dir_;
  const testing::ScopedEnv public_resolver_{"MIVRA_PUBLIC_RESOLVER", kResolverAddress};
};

TEST_F(NamespaceHostnameTest, NameOnAnInterfacePassesWithoutTheHttpCheck) {
  run([](const HostnameCheckOptions& options) {
    const auto valid = ValidateHostname(core::Context::Background(), "server.nxt.test", options);
    EXPECT_TRUE(valid.has_value()) << valid.error().Message();
    const std::string log = testing::TestLogContents();
    EXPECT_THAT(log, HasSubstr("skip loopback: 127.0.0.1"));
    EXPECT_THAT(log, HasSubstr("skip not ipv4: fd00:18::1"));
    EXPECT_THAT(log, HasSubstr(R"("198.18.0.1" == "198.18.0.1")"));
    EXPECT_THAT(log, Not(HasSubstr("Hostname validation server")));
  });
}

TEST_F(NamespaceHostnameTest, HttpCheckOnPort80) {
  run([](const HostnameCheckOptions& options) {
    auto valid = ValidateHostname(core::Context::Background(), "nat.nxt.test", options);
    EXPECT_TRUE(valid.has_value()) << valid.error().Message();
    EXPECT_THAT(testing::TestLogContents(), HasSubstr("http://127.0.0.1 return HTTP 200: hostname_valid"));

    // Another program holds port 80 and answers something else: the check fails with both address lists.
    auto other = net::HttpServer::Start({.address = "127.0.0.1", .port = 80, .tls = {}, .threads = 1},
                                        [](const net::ServerRequest&) {
                                          return net::ServerResponse{200, {}, "it works"};
                                        });
    ASSERT_TRUE(other.has_value()) << other.error().Message();
    valid = ValidateHostname(core::Context::Background(), "nat.nxt.test", options);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().Message(),
              R"(failed to validate that "nat.nxt.test" ([127.0.0.1]) is pointing on IP addresses of this server: )"
              "[198.18.0.1]");
    EXPECT_THAT(testing::TestLogContents(), HasSubstr("http://127.0.0.1 return HTTP 200: it works"));
  });
}

// Where IPv6 sockets are IPv6-only by default, the validation server still answers on IPv4.
TEST_F(NamespaceHostnameTest, HttpCheckOnPort80WithIpv6OnlySockets) {
  run(
      [](const HostnameCheckOptions& options) {
        auto valid = ValidateHostname(core::Context::Background(), "nat.nxt.test", options);
        EXPECT_TRUE(valid.has_value()) << valid.error().Message();
        EXPECT_THAT(testing::TestLogContents(), HasSubstr("http://127.0.0.1 return HTTP 200: hostname_valid"));
      },
      /*bind_v6_only=*/true);
}

}  // namespace
}  // namespace mivra::config
