// The HTTP-01 answer server inside a network namespace of the test, where IPv6 sockets are IPv6-only
// by default: it must still answer the validation over IPv4 as well as IPv6.
#include "cert/challenge_server.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "net/http_client.h"
#include "support/missing_peer.h"
#include "support/network_namespace.h"

namespace mivra::cert {
namespace {

TEST(ChallengeServerTest, Http01AnswersOnIpv4AndIpv6WithIpv6OnlySockets) {
  const std::string why_not = testing::InNetworkNamespace({}, [] {
    ASSERT_TRUE(testing::SetBindV6Only()) << "cannot set net.ipv6.bindv6only";
    const auto server = NewHttp01Server(80);
    const auto presented = server->Present("x.test", "token-1", "token-1.thumbprint");
    ASSERT_TRUE(presented.has_value()) << presented.error().Message();
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
      const std::string url = "http://" + host + "/.well-known/acme-challenge/token-1";
      auto answer = net::HttpClient().Do(core::Context::Background().WithTimeout(std::chrono::seconds(30)),
                                         net::Request{"GET", url, {}, ""});
      ASSERT_TRUE(answer.has_value()) << answer.error().Message();
      EXPECT_EQ(answer->status, 200) << host;
      EXPECT_EQ(answer->body, "token-1.thumbprint") << host;
    }
  });
  MIVRA_REQUIRE_PEER(why_not);
}

}  // namespace
}  // namespace mivra::cert
