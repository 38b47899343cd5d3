// DNS lookups against a real dnsmasq on a loopback address of its own, port 53.
#include "net/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/context.h"
#include "core/go_format.h"
#include "support/missing_peer.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace mivra::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// A dnsmasq serving the zone nxt.test (web: an address, www: an alias of web) and refusing
// everything else, on a 127.53.x.y address derived from the process id so that parallel
// test runs do not meet.
class DnsmasqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto pid = static_cast<unsigned>(::getpid());
    address_ = new std::string(core::Sprintf("127.53.%d.%d", (pid / 254) % 256, 1 + pid % 254));
    dir_ = new testing::ScratchDir();
    if (::geteuid() != 0) {
      why_not_ = "binding port 53 needs root";
      return;
    }
    if (!std::filesystem::exists(kDnsmasq)) {
      why_not_ = "dnsmasq is not installed (apt-get install dnsmasq)";
      return;
    }
    const std::string config = *dir_ / "dnsmasq.conf";
    std::ofstream(config) << "port=53\nlisten-address=" << *address_
                          << "\nbind-interfaces\nno-resolv\nno-poll\nno-hosts\nlocal=/nxt.test/\n"
                             "host-record=web.nxt.test,127.0.0.10\ncname=www.nxt.test,web.nxt.test\npid-file=\n";
    std::vector<std::string> args = {kDnsmasq, "-k", "-C", config};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) {
      why_not_ = "dnsmasq did not start";
      return;
    }
    const auto ready = core::Poll(core::Context::Background(), 50ms, 10s, [] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      return LookupHostIpv4(core::Context::Background(), *address_, "web.nxt.test", {.timeout = 200ms}).has_value();
    });
    if (pid_ < 0 || ready != core::PollOutcome::Satisfied) why_not_ = "dnsmasq did not answer on " + *address_;
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    delete dir_;
    delete address_;
  }

  void SetUp() override { MIVRA_REQUIRE_PEER(why_not_); }

  static inline pid_t pid_ = -1;
  static inline std::string* address_ = nullptr;
  static inline testing::ScratchDir* dir_ = nullptr;
  static inline std::string why_not_;
};

TEST_F(DnsmasqTest, LookupHostIpv4) {
  const auto context = core::Context::Background();
  auto addresses = LookupHostIpv4(context, *address_, "web.nxt.test");
  ASSERT_TRUE(addresses.has_value()) << addresses.error().Message();
  EXPECT_EQ(*addresses, std::vector<std::string>{"127.0.0.10"});

  // dnsmasq answers an alias with the CNAME record first, then the address.
  addresses = LookupHostIpv4(context, *address_, "www.nxt.test");
  ASSERT_FALSE(addresses.has_value());
  EXPECT_EQ(addresses.error().Message(),
            R"(failed to cast CNAME{Name:"www.nxt.test.", Class:IN, Ttl:0, Rdata:["web.nxt.test."]} to A)");

  const struct {
    const char* host;
    const char* rcode;
  } empty[] = {{"missing.nxt.test", "Rcode:NXDOMAIN"}, {"example.org", "Rcode:REFUSED"}};
  for (const auto& c : empty) {
    addresses = LookupHostIpv4(context, *address_, c.host);
    ASSERT_FALSE(addresses.has_value()) << c.host;
    EXPECT_THAT(addresses.error().Message(),
                StartsWith(core::Sprintf("empty response from %q at resolving %q: Msg{Id:", *address_, c.host)));
    EXPECT_THAT(addresses.error().Message(), HasSubstr(c.rcode));
  }
}

TEST_F(DnsmasqTest, DnsResolveRemoteAsksThePublicResolver) {
  ::setenv("MIVRA_PUBLIC_RESOLVER", address_->c_str(), 1);
  const ResolverSources sources{.resolv_conf = *dir_ / "resolv.conf", .systemd_resolvers = {}};
  std::ofstream(sources.resolv_conf) << "nameserver 127.0.0.53\n";
  const auto addresses = DnsResolveRemote(core::Context::Background(), "web.nxt.test", sources);
  const auto alias = DnsResolveRemote(core::Context::Background(), "www.nxt.test", sources);
  ::unsetenv("MIVRA_PUBLIC_RESOLVER");
  ASSERT_TRUE(addresses.has_value()) << addresses.error().Message();
  EXPECT_EQ(*addresses, std::vector<std::string>{"127.0.0.10"});
  ASSERT_FALSE(alias.has_value());
  EXPECT_EQ(alias.error().Message(), core::Sprintf("failed to resolve \"www.nxt.test\" with any of [%s]", *address_));
}

TEST_F(DnsmasqTest, LookupCNAME) {
  const std::string resolv_conf = *dir_ / "resolv.conf";
  std::ofstream(resolv_conf) << "search nxt.test\nnameserver " << *address_ << "\n";
  const auto target = LookupCNAME(core::Context::Background(), "www.nxt.test", resolv_conf);
  ASSERT_TRUE(target.has_value()) << target.error().Message();
  EXPECT_EQ(*target, "web.nxt.test");

  const auto none = LookupCNAME(core::Context::Background(), "web.nxt.test", resolv_conf);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), StartsWith("empty response Msg{Id:"));
  EXPECT_THAT(none.error().Message(),
              HasSubstr(core::Sprintf(R"(} from ["%s:53"] at resolving "web.nxt.test" errors: [])", *address_)));
}

}  // namespace
}  // namespace mivra::net
