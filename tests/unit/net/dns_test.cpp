/*
 * Runs the resolver lookups against an in-process DNS server on loopback addresses and compares
 * results, error texts and log lines with exact expectations. A global environment first points
 * the public resolver at an address without a listener. A typical test then describes an answer,
 * starts a server with it, passes that server's port to the lookup and checks what came back,
 * sometimes also what the server was asked. Resolver lists come from resolv.conf files written to
 * scratch directories and from injected callbacks. Log checks share one global logger, so they set
 * its level, clear the log, and put the level back to Info.
 */
#include "net/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <set>

#include "core/go_format.h"
#include "core/logger.h"
#include "support/fake_dns_server.h"
#include "support/missing_peer.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"

namespace mivra::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Nothing listens on 127.0.0.3: the public resolver of every test in this binary.
constexpr const char* kPublicResolver = "127.0.0.3";
// The address of the in-test DNS server; 127.0.0.1 would count as a local stub.
constexpr const char* kServerAddress = "127.0.0.4";
// An address where nothing listens on the in-test server's port.
constexpr const char* kSilentAddress = "127.0.0.5";

// Sets the public resolver for the whole process. GoogleTest runs a global environment's SetUp
// before the first test, so no test body has to set the variable itself; the forked child near the
// end replaces it in its own process.
class LoopbackResolverEnvironment : public ::testing::Environment {
 public:
  // The final 1 overwrites a value inherited from the caller's shell, which would otherwise send
  // the tests to a different resolver.
  void SetUp() override { ::setenv("MIVRA_PUBLIC_RESOLVER", kPublicResolver, 1); }
};
// The initializer is what matters here: it registers the environment during static initialization,
// before the tests start. GoogleTest takes ownership of the object, so it must not be deleted
// through this pointer.
const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new LoopbackResolverEnvironment);

using testing::Answering;
using testing::AnswerSpec;
using testing::DnsAnswer;
using testing::FakeDnsServer;
using testing::Silent;
using testing::Wire;

constexpr const char* kCnameRecord = "www.nxt.test. 300 IN CNAME web.nxt.test.";
constexpr const char* kARecord = "web.nxt.test. 300 IN A 127.0.0.10";

// Writes `contents` to `name` inside `dir` and returns its path.
std::string writeFile(const testing::ScratchDir& dir, std::string_view name, const std::string& contents) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the contents are on disk before the path is returned. An existing file of that name
  // is truncated.
  std::ofstream(dir / name) << contents;
  return dir / name;
}

// ---- LookupHostIpv4 and DnsResolveServer against the in-test server ----

TEST(LookupHostIpv4Test, FirstAnswerRecordDecides) {
  struct Case {
    const char* name;
    ldns_pkt_rcode rcode;
    std::vector<std::string> records;
    std::vector<std::string> addresses;  // expected on success
    std::string error;                   // expected message, or its start when it ends with "..."
  };
  // Each row varies the answer to the same A query. The failing rows with records expect a cast
  // error naming the first record, while the rows without records expect the empty-response error,
  // whatever the rcode.
  const Case cases[] = {
      {"A record", LDNS_RCODE_NOERROR, {kARecord}, {"127.0.0.10"}, ""},
      {"only the first of several",
       LDNS_RCODE_NOERROR,
       {kARecord, "web.nxt.test. 300 IN A 127.0.0.11"},
       {"127.0.0.10"},
       ""},
      {"alias: CNAME first, although the address follows",
       LDNS_RCODE_NOERROR,
       {kCnameRecord, kARecord},
       {},
       R"(failed to cast CNAME{Name:"www.nxt.test.", Class:IN, Ttl:300, Rdata:["web.nxt.test."]} to A)"},
      {"AAAA first",
       LDNS_RCODE_NOERROR,
       {"web.nxt.test. 60 IN AAAA ::1"},
       {},
       R"(failed to cast AAAA{Name:"web.nxt.test.", Class:IN, Ttl:60, Rdata:["::1"]} to A)"},
      {"NXDOMAIN", LDNS_RCODE_NXDOMAIN, {}, {}, R"(empty response from "127.0.0.4" at resolving "web.nxt.test": ...)"},
      {"REFUSED", LDNS_RCODE_REFUSED, {}, {}, R"(empty response from "127.0.0.4" at resolving "web.nxt.test": ...)"},
  };
  std::set<std::uint16_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case starts with an empty query list, so index 0 below belongs to
    // the current case.
    FakeDnsServer server(kServerAddress, Answering(AnswerSpec(c.records, c.rcode)));
    const auto addresses = LookupHostIpv4(core::Context::Background(), kServerAddress, "web.nxt.test",
                                          {.port = server.Port(), .timeout = 5s});
    // One query means that a negative answer such as NXDOMAIN or REFUSED is not retried. The
    // assertion also guards the indexing that follows.
    ASSERT_EQ(server.Queries().size(), 1U);
    EXPECT_EQ(server.Queries()[0].text, "web.nxt.test. IN A rd");
    ids.insert(server.Queries()[0].id);
    if (c.error.empty()) {
      ASSERT_TRUE(addresses.has_value()) << addresses.error().Message();
      EXPECT_EQ(*addresses, c.addresses);
    } else if (c.error.ends_with("...")) {
      ASSERT_FALSE(addresses.has_value());
      // Drops the three dots and compares the rest as a prefix. The remainder of the message is
      // the printed response, which contains an id that changes from run to run.
      EXPECT_THAT(addresses.error().Message(), StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      ASSERT_FALSE(addresses.has_value());
      EXPECT_EQ(addresses.error().Message(), c.error);
    }
  }
  // Six lookups are made, and two distinct ids are enough, so a chance collision does not fail the
  // test while a constant id does.
  EXPECT_GT(ids.size(), 1U) << "query ids must be random";
}

TEST(LookupHostIpv4Test, EmptyResponseShowsTheWholeMessage) {
  AnswerSpec nxdomain({}, LDNS_RCODE_NXDOMAIN);
  // The SOA record goes into the authority section and is printed under Ns. Answer stays empty, so
  // the lookup still counts the response as empty although it carries a record.
  nxdomain.authority = {"nxt.test. 0 IN SOA ns.nxt.test. admin.nxt.test. 1 2 3 4 5"};
  nxdomain.authoritative = true;
  FakeDnsServer server(kServerAddress, Answering(nxdomain));
  const auto addresses = LookupHostIpv4(core::Context::Background(), kServerAddress, "missing.nxt.test",
                                        {.port = server.Port(), .timeout = 5s});
  ASSERT_FALSE(addresses.has_value());
  // The id cannot be known in advance, so the expected text takes it from the query that the
  // server recorded.
  EXPECT_EQ(addresses.error().Message(),
            core::Sprintf(R"(empty response from "127.0.0.4" at resolving "missing.nxt.test": Msg{Id:%d, )"
                          "Response:true, Opcode:QUERY, Authoritative:true, Truncated:false, RecursionDesired:true, "
                          "RecursionAvailable:true, AuthenticatedData:false, CheckingDisabled:false, Rcode:NXDOMAIN, "
                          R"(Question:[{Name:"missing.nxt.test.", Qtype:A, Qclass:IN}], Answer:[], )"
                          R"(Ns:[SOA{Name:"nxt.test.", Class:IN, Ttl:0, Rdata:["ns.nxt.test." "admin.nxt.test." )"
                          R"("1" "2" "3" "4" "5"]}], Extra:[]})",
                          server.Queries().at(0).id));
}

TEST(LookupHostIpv4Test, TransportFailures) {
  FakeDnsServer quiet(kServerAddress, Silent);
  const std::string peer = core::Sprintf("%s:%d", kServerAddress, quiet.Port());

  // A server that never answers costs the exchange's time-out.
  auto addresses = LookupHostIpv4(core::Context::Background(), kServerAddress, "web.nxt.test",
                                  {.port = quiet.Port(), .timeout = 200ms});
  ASSERT_FALSE(addresses.has_value());
  // The source port is picked anew for each exchange, hence the [0-9]+ in the pattern.
  EXPECT_THAT(addresses.error().Message(), MatchesRegex(R"(read udp 127\.0\.0\.1:[0-9]+->)" + peer + ": i/o timeout"));

  // The caller's deadline ends the wait before the exchange's own.
  const auto context = core::Context::Background().WithTimeout(200ms);
  // The limits are far apart on purpose: 200 ms for the context, 30 s for the exchange. A lookup
  // that ignored the context would hang for 30 s and then report an i/o timeout instead of the
  // context's error.
  addresses = LookupHostIpv4(context, kServerAddress, "web.nxt.test", {.port = quiet.Port(), .timeout = 30s});
  ASSERT_FALSE(addresses.has_value());
  EXPECT_EQ(addresses.error().Message(), "context deadline exceeded");

  // Nothing listening: the port-unreachable notice ends the exchange at once.
  addresses = LookupHostIpv4(core::Context::Background(), kSilentAddress, "web.nxt.test",
                             {.port = quiet.Port(), .timeout = 30s});
  ASSERT_FALSE(addresses.has_value());
  EXPECT_THAT(addresses.error().Message(),
              MatchesRegex(core::Sprintf(R"(read udp 127\.0\.0\.1:[0-9]+->%s:%d: connection refused)", kSilentAddress,
                                         quiet.Port())));

  // A server text that is no IP address is never looked up.
  addresses = LookupHostIpv4(core::Context::Background(), "dns.example", "web.nxt.test", {.timeout = 1s});
  ASSERT_FALSE(addresses.has_value());
  // No port was passed in the options, so the message shows the default, 53.
  EXPECT_EQ(addresses.error().Message(), R"(dial udp dns.example:53: "dns.example" is not an IP address)");
}

TEST(LookupHostIpv4Test, AnswersWithAnotherIdAreSkipped) {
  AnswerSpec forged({"web.nxt.test. 300 IN A 127.0.0.66"});
  forged.id_offset = 1;
  // The handler refers to `forged` by reference, which is valid because `forged` is declared
  // before the server and therefore destroyed after it.
  FakeDnsServer server(kServerAddress, [&forged](const ldns_pkt& query) {
    return std::vector<Wire>{DnsAnswer(query, forged), DnsAnswer(query, AnswerSpec({kARecord}))};
  });
  const auto addresses = LookupHostIpv4(core::Context::Background(), kServerAddress, "web.nxt.test",
                                        {.port = server.Port(), .timeout = 5s});
  ASSERT_TRUE(addresses.has_value()) << addresses.error().Message();
  EXPECT_EQ(*addresses, std::vector<std::string>{"127.0.0.10"});
}

TEST(LookupHostIpv4Test, MalformedAnswerFails) {
  FakeDnsServer server(kServerAddress, [](const ldns_pkt& query) {
    Wire wire = DnsAnswer(query, AnswerSpec({kARecord}));
    // An IPv4 address takes four bytes, so one is left while the record's length field still
    // announces four. The header at the front is untouched and the id matches, so the reply is not
    // skipped but fails to unpack.
    wire.resize(wire.size() - 3);  // the address is cut short
    return std::vector<Wire>{wire};
  });
  const auto addresses = LookupHostIpv4(core::Context::Background(), kServerAddress, "web.nxt.test",
                                        {.port = server.Port(), .timeout = 5s});
  ASSERT_FALSE(addresses.has_value());
  EXPECT_THAT(addresses.error().Message(), StartsWith("failed to unpack the DNS answer of udp 127.0.0.1:"));
}

TEST(DnsResolveServerTest, WrapsTheLookupError) {
  // Same answer as the alias case of LookupHostIpv4, so the expected text is that cast error
  // behind the prefix added by DnsResolveServer.
  FakeDnsServer server(kServerAddress, Answering(AnswerSpec({kCnameRecord, kARecord})));
  const auto addresses = DnsResolveServer(core::Context::Background(), kServerAddress, "www.nxt.test",
                                          {.port = server.Port(), .timeout = 5s});
  ASSERT_FALSE(addresses.has_value());
  EXPECT_EQ(addresses.error().Message(),
            R"(failed to resolve DNS for "www.nxt.test": failed to cast CNAME{Name:"www.nxt.test.", Class:IN, )"
            R"(Ttl:300, Rdata:["web.nxt.test."]} to A)");
}

// ---- DnsResolveRemote over the public and configured resolvers ----

TEST(DnsResolveRemoteTest, GoesOnUntilAResolverAnswers) {
  const testing::ScratchDir dir;
  FakeDnsServer server(kServerAddress, Answering(AnswerSpec({kARecord})));
  const ResolverSources sources{
      .resolv_conf = writeFile(dir, "resolv.conf", "nameserver 127.0.0.53\nnameserver 127.0.0.4\n"),
      .systemd_resolvers = {}};
  logger::Get().SetLevel(logger::Level::Debug);
  // Without this, lines logged by earlier tests could satisfy the substring checks or break the
  // negative one.
  testing::ClearTestLog();
  const auto addresses =
      DnsResolveRemote(core::Context::Background(), "web.nxt.test", sources, {.port = server.Port(), .timeout = 5s});
  // Restored before the first ASSERT, because a failing ASSERT returns from the test and would
  // leave Debug on for the tests after it.
  logger::Get().SetLevel(logger::Level::Info);
  ASSERT_TRUE(addresses.has_value()) << addresses.error().Message();
  EXPECT_EQ(*addresses, std::vector<std::string>{"127.0.0.10"});
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr(R"(failed to resolve "web.nxt.test" with "127.0.0.3": failed to resolve DNS for )"
                             R"("web.nxt.test": read udp 127.0.0.1:)"));
  EXPECT_THAT(log, HasSubstr(R"("127.0.0.4" resolve "web.nxt.test" to [127.0.0.10])"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("127.0.0.53"))) << "a local stub is never asked";
}

TEST(DnsResolveRemoteTest, FailsWhenNoResolverGivesAnAddress) {
  const testing::ScratchDir dir;
  FakeDnsServer server(kServerAddress, Answering(AnswerSpec({kCnameRecord, kARecord})));
  const ResolverSources sources{.resolv_conf = writeFile(dir, "resolv.conf", "nameserver 127.0.0.4\n"),
                                .systemd_resolvers = {}};
  const auto addresses =
      DnsResolveRemote(core::Context::Background(), "www.nxt.test", sources, {.port = server.Port(), .timeout = 5s});
  ASSERT_FALSE(addresses.has_value());
  EXPECT_EQ(addresses.error().Message(), R"(failed to resolve "www.nxt.test" with any of [127.0.0.3 127.0.0.4])");
}

// ---- LookupCNAME over the servers of a resolv.conf ----

class LookupCnameTest : public ::testing::Test {
 protected:
  // LookupCNAME of `host` with a resolv.conf holding `contents`.
  core::Result<std::string> lookup(const std::string& host, const std::string& contents, std::uint16_t port) {
    // The file is rewritten on each call, so one test can run several lookups with different
    // contents in the same directory.
    return LookupCNAME(core::Context::Background(), host, writeFile(dir_, "resolv.conf", contents),
                       {.port = port, .timeout = 5s});
  }
  const testing::ScratchDir dir_;
};

TEST_F(LookupCnameTest, FirstServerThatAnswersDecides) {
  FakeDnsServer server(kServerAddress, Answering(AnswerSpec({kCnameRecord, kARecord})));
  const auto target = lookup("www.nxt.test", "# comment\nnameserver 127.0.0.5\nnameserver 127.0.0.4\n", server.Port());
  ASSERT_TRUE(target.has_value()) << target.error().Message();
  EXPECT_EQ(*target, "web.nxt.test");
  ASSERT_EQ(server.Queries().size(), 1U);
  EXPECT_EQ(server.Queries()[0].text, "www.nxt.test. IN CNAME rd");
}

TEST_F(LookupCnameTest, IPv6ServerIsBracketed) {
  FakeDnsServer server("::1", Answering(AnswerSpec({kCnameRecord})));
  const auto target = lookup("www.nxt.test", "nameserver ::1\n", server.Port());
  ASSERT_TRUE(target.has_value()) << target.error().Message();
  EXPECT_EQ(*target, "web.nxt.test");

  // Flipping the lowest bit gives a neighbouring port, 40000 to 40001 or 40001 to 40000, and
  // unlike adding one it cannot overflow at 65535. The result of ^ is an int, hence the cast.
  const auto failed = lookup("www.nxt.test", "nameserver ::1\n", static_cast<std::uint16_t>(server.Port() ^ 1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(),
              StartsWith(core::Sprintf(R"(failed to connect to nameservers: [failed to connect to nameserver )"
                                       R"("[::1]:%d": read udp [::1]:)",
                                       server.Port() ^ 1)));
}

TEST_F(LookupCnameTest, Failures) {
  FakeDnsServer server(kServerAddress, Answering(AnswerSpec({kARecord})));
  const std::uint16_t port = server.Port();
  // Used as part of a regular expression below, so the varying source port can be left open.
  const std::string refused = core::Sprintf(
      R"(failed to connect to nameserver "127.0.0.5:%d": read udp 127.0.0.1:[0-9]+->127.0.0.5:%d: connection refused)",
      port, port);

  // An answer of the wrong type is final. The cast error stands alone, without the refusal of the
  // first server.
  auto target = lookup("web.nxt.test", "nameserver 127.0.0.5\nnameserver 127.0.0.4\n", port);
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().Message(),
            R"(failed to cast A{Name:"web.nxt.test.", Class:IN, Ttl:300, Rdata:["127.0.0.10"]} to CNAME)");

  // With no listener on either address, the errors of both servers are collected in file order,
  // separated by a space inside the brackets.
  target = lookup("web.nxt.test", "nameserver 127.0.0.5\nnameserver 127.0.0.6\n", port);
  ASSERT_FALSE(target.has_value());
  EXPECT_THAT(target.error().Message(),
              MatchesRegex(R"(failed to connect to nameservers: \[)" + refused + " " +
                           core::Sprintf(R"(failed to connect to nameserver "127.0.0.6:%d": .*\])", port)));

  // The one nameserver line is commented out, so the file is readable but yields no servers, which
  // has an error of its own.
  target = lookup("web.nxt.test", "search nxt.test\n# nameserver 127.0.0.4\n", port);
  ASSERT_FALSE(target.has_value());
  EXPECT_THAT(target.error().Message(), MatchesRegex(R"(empty servers list from ".*/resolv.conf")"));

  // A nameserver that is not an IP address makes reading the file fail, with its path and line
  // number, before a server is contacted.
  target = lookup("web.nxt.test", "nameserver dns.example\n", port);
  ASSERT_FALSE(target.has_value());
  EXPECT_THAT(target.error().Message(), MatchesRegex(R"(.*/resolv.conf:1: Syntax error, could not parse the RR)"));

  // Calls LookupCNAME directly, since the fixture's helper would create the file.
  target = LookupCNAME(core::Context::Background(), "web.nxt.test", "/nonexistent/resolv.conf");
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().Message(), "open /nonexistent/resolv.conf: no such file or directory");
}

TEST_F(LookupCnameTest, NoAliasIsAnEmptyResponse) {
  // A default AnswerSpec gives NOERROR with no records: the name exists but has no alias.
  FakeDnsServer server(kServerAddress, Answering(AnswerSpec()));
  const std::uint16_t port = server.Port();
  const auto target = lookup("web.nxt.test", "nameserver 127.0.0.5\nnameserver 127.0.0.4\n", port);
  ASSERT_FALSE(target.has_value());
  EXPECT_THAT(target.error().Message(),
              MatchesRegex(core::Sprintf(
                  R"(empty response Msg\{Id:[0-9]+, Response:true, .*Rcode:NOERROR, .*Answer:\[\], .*\} from )"
                  R"(\["127\.0\.0\.5:%d" "127\.0\.0\.4:%d"\] at resolving "web\.nxt\.test" errors: )"
                  R"(\[failed to connect to nameserver "127\.0\.0\.5:%d": read udp .*: connection refused\])",
                  port, port, port)));
}

// ---- The resolver lists ----

TEST(ParseResolveConfTest, OnlyPlainNameserverLinesCount) {
  const testing::ScratchDir dir;
  const auto resolvers = ParseResolveConf(writeFile(dir, "resolv.conf",
                                                    "# nameserver 9.9.9.9\n"
                                                    "nameserver 10.0.0.2 # trailing comment\n"
                                                    "  nameserver\t10.0.0.3  \n"
                                                    "nameserver 2001:db8::1\r\n"
                                                    "nameserver\n"
                                                    "nameserver 10.0.0.4 10.0.0.5\n"
                                                    "search nxt.test\n"
                                                    "nameserver 10.0.0.3\n"));
  ASSERT_TRUE(resolvers.has_value()) << resolvers.error().Message();
  EXPECT_THAT(*resolvers, UnorderedElementsAre("10.0.0.3", "2001:db8::1"));

  const auto missing = ParseResolveConf("/nonexistent/resolv.conf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/resolv.conf: no such file or directory");
}

TEST(ResolversTest, LocalStubsAreAddedAndThenLeftOutOfTheRemoteList) {
  const testing::ScratchDir dir;
  int systemd_calls = 0;
  const ResolverSources sources{.resolv_conf = writeFile(dir, "resolv.conf", "nameserver 127.0.0.53\n"),
                                .systemd_resolvers = [&systemd_calls]() -> core::Result<std::vector<std::string>> {
                                  ++systemd_calls;
                                  return std::vector<std::string>{"1.1.1.1"};
                                }};
  EXPECT_THAT(GetAllResolvers(sources), UnorderedElementsAre("1.1.1.1", "127.0.0.1", "127.0.0.53"));
  EXPECT_EQ(GetRemoteResolvers(sources), (std::vector<std::string>{kPublicResolver, "1.1.1.1"}));
  // One call for each of the two list functions: the systemd resolvers are asked again each time,
  // not cached.
  EXPECT_EQ(systemd_calls, 2);
}

TEST(ResolversTest, FallsBackToTheLocalStubs) {
  const testing::ScratchDir dir;
  const auto failing = []() -> core::Result<std::vector<std::string>> {
    return std::unexpected(core::Error("open /etc/systemd/resolved.conf: no such file or directory"));
  };
  logger::Get().SetLevel(logger::Level::Debug);
  testing::ClearTestLog();
  // No resolv.conf: the systemd resolvers are not even asked.
  EXPECT_THAT(GetAllResolvers({.resolv_conf = "/nonexistent/resolv.conf", .systemd_resolvers = failing}),
              UnorderedElementsAre("127.0.0.1", "127.0.0.53"));
  // The empty log is the evidence that the callback was not run: the second half of the test shows
  // that its failure leaves a message.
  EXPECT_EQ(testing::TestLogContents(), "");
  // An empty resolv.conf and failing systemd resolvers.
  const ResolverSources empty{.resolv_conf = writeFile(dir, "resolv.conf", "search nxt.test\n"),
                              .systemd_resolvers = failing};
  EXPECT_THAT(GetAllResolvers(empty), UnorderedElementsAre("127.0.0.1", "127.0.0.53"));
  logger::Get().SetLevel(logger::Level::Info);
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr("failed to get systemd resolvers: open /etc/systemd/resolved.conf: no such file or directory"));
  // With both stubs filtered out, the public resolver is all that remains.
  EXPECT_EQ(GetRemoteResolvers(empty), std::vector<std::string>{kPublicResolver});
}

TEST(ResolversTest, PublicResolverInTheConfigurationIsListedTwice) {
  const testing::ScratchDir dir;
  const ResolverSources sources{
      .resolv_conf = writeFile(dir, "resolv.conf", "nameserver 127.0.0.3\nnameserver 10.0.0.2\n"),
      .systemd_resolvers = {}};
  const auto remote = GetRemoteResolvers(sources);
  // Guards front() and begin() + 1, which are undefined on an empty vector.
  ASSERT_FALSE(remote.empty());
  EXPECT_EQ(remote.front(), kPublicResolver);
  EXPECT_THAT(std::vector(remote.begin() + 1, remote.end()), UnorderedElementsAre("10.0.0.2", "127.0.0.3"));
}

// ---- OutboundIPv4 ----

TEST(OutboundIPv4Test, LocalAddressOfTheRouteToThePublicResolver) {
  const auto address = OutboundIPv4();
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  EXPECT_EQ(*address, "127.0.0.1");
}

TEST(OutboundIPv4Test, NoRouteIsAnError) {
  // A child in a network namespace of its own has no route at all; nothing can leave it.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The new namespace and the changed variable must not reach the other tests, so both are
  // confined to a child process. The pipe is created first so that both sides share it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Exit code 2 is reserved for a failed unshare, which usually means missing privileges. _Exit
    // skips the exit handlers and static destructors that the child inherited from the test
    // process.
    if (::unshare(CLONE_NEWNET) != 0) std::_Exit(2);
    ::setenv("MIVRA_PUBLIC_RESOLVER", "192.0.2.1", 1);
    const auto address = OutboundIPv4();
    const std::string text = address ? *address : address.error().Message();
    // Code 0 needs both a successful write and an error from OutboundIPv4. The write comes first
    // in the condition, so an unexpected address still reaches the parent as text.
    std::_Exit(::write(pipe_fds[1], text.data(), text.size()) >= 0 && !address ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  std::array<char, 256> chunk{};
  // Reads until end of file, which comes once the child has exited, because the parent closed its
  // own copy of the write end just before. With that copy open, read would block forever.
  for (ssize_t got; (got = ::read(pipe_fds[0], chunk.data(), chunk.size())) > 0;) {
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // The child is reaped after its output has been drained, and WIFEXITED is checked next because
  // the exit code has no meaning for a child killed by a signal.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The reason is non-empty just for exit code 2, which separates a system that forbids namespaces
  // from a wrong result of OutboundIPv4.
  MIVRA_REQUIRE_PEER(std::string(WEXITSTATUS(status) == 2 ? "no permission to create a network namespace" : ""));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_EQ(text, "dial udp 192.0.2.1:53: connect: network is unreachable");
}

}  // namespace
}  // namespace mivra::net
