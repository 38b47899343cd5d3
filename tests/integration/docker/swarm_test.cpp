// The swarm operations against the bench engine of DOCKER_HOST: initialisation on 127.0.0.1, join tokens,
// nodes, leaving.
#include "docker/swarm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/local_swarm.h"
#include "support/test_log.h"

namespace mivra::docker {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Takes a real engine through a whole swarm life cycle, then through an initialisation that it
// refuses. SetUp hands each test an engine in no swarm and an emptied log. The tests share the
// engine's single swarm state, so the checks before SwarmInit and after SwarmLeave hold only in
// that order. The log is read last, to see what the calls wrote on the way.
class SwarmTest : public testing::DockerBenchTest {
 protected:
  void SetUp() override {
    DockerBenchTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before the session reaches for the engine.
    if (IsSkipped() || HasFatalFailure()) return;
    session_.emplace();
    const std::string in_swarm =
        session_->WasActive() ? "the bench engine already takes part in a swarm, which this test would leave" : "";
    MIVRA_REQUIRE_PEER(in_swarm);
    testing::ClearTestLog();
  }

  // Optional because a plain member would be built with the fixture, before the base SetUp can
  // skip the test.
  std::optional<testing::SwarmSession> session_;
};

TEST_F(SwarmTest, InitialisesOnLoopbackGivesTokensAndLeaves) {
  EXPECT_FALSE(IsSwarmMode());
  EXPECT_TRUE(SwarmLeave().has_value()) << "an engine in no swarm has nothing to leave";
  auto no_tokens = SwarmJoinTokens();
  ASSERT_FALSE(no_tokens);
  EXPECT_THAT(no_tokens.error().Message(), HasSubstr("not a swarm manager"));

  ASSERT_TRUE(SwarmInit("127.0.0.1").has_value());
  EXPECT_TRUE(IsSwarmMode());
  ASSERT_TRUE(SwarmInit("127.0.0.2").has_value()) << "a manager is left as it is";

  auto nodes = SwarmNodes();
  ASSERT_TRUE(nodes) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 1u);
  const SwarmNode& node = nodes->front();
  EXPECT_FALSE(node.ID.empty());
  EXPECT_GT(node.Version.Index, 0u);
  EXPECT_EQ(node.Spec.Role, "manager");
  EXPECT_EQ(node.Spec.Availability, "active");
  EXPECT_FALSE(node.Description.Hostname.empty());
  EXPECT_EQ(node.Status.State, "ready");
  EXPECT_EQ(node.Status.Addr, "127.0.0.1");
  EXPECT_TRUE(node.ManagerStatus.Leader);
  EXPECT_EQ(node.ManagerStatus.Addr, "127.0.0.1:2377");

  auto tokens = SwarmJoinTokens();
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_THAT(tokens->Worker, StartsWith("SWMTKN-1-"));
  EXPECT_THAT(tokens->Manager, StartsWith("SWMTKN-1-"));
  EXPECT_NE(tokens->Worker, tokens->Manager);

  // The error must name the demotion, which shows that the removal stopped there and the node is
  // still in the swarm for SwarmLeave.
  auto removed = SwarmNodeRemove(node, true);
  ASSERT_FALSE(removed) << "the last manager is demoted first, which the swarm refuses";
  EXPECT_THAT(removed.error().Message(),
              AllOf(StartsWith("failed to demote node: Error response from daemon: "), HasSubstr("last manager")));

  ASSERT_TRUE(SwarmLeave().has_value());
  EXPECT_FALSE(IsSwarmMode());
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, AllOf(Not(HasSubstr(tokens->Worker)), Not(HasSubstr(tokens->Manager))));
}

TEST_F(SwarmTest, AFailedInitialisationIsLoggedAndReturned) {
  auto initialised = SwarmInit("127.0.0.1:1");
  ASSERT_FALSE(initialised);
  EXPECT_THAT(initialised.error().Message(), StartsWith("Error response from daemon: "));
  EXPECT_FALSE(IsSwarmMode());
  const std::string log = testing::TestLogContents();
  // The second text is built from the returned error, so the log and the caller must carry the
  // same message.
  EXPECT_THAT(log, AllOf(HasSubstr("failed to inspect swarm: Error response from daemon: "),
                         HasSubstr("failed to init swarm: " + initialised.error().Message())));
}

}  // namespace
}  // namespace mivra::docker
