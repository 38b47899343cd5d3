/*
 * Checks how node lists are parsed and printed, how join tokens are masked and how a node runs
 * remote commands, with a fake shell in place of SSH. Comma-separated IP:disk text goes through
 * ParseNodes and comes out as grouped nodes or an exact error, and the printed form is parsed
 * again to show that nothing is lost. The execution tests give an unconnected node a shell, run
 * one command and compare what the shell received with what the log and the error reveal. The log
 * outlives a single command, so a test that looks for its own lines clears it first.
 */
#include "cluster/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/join_token_mask.h"
#include "support/test_log.h"
#include "unit/cluster/fake_nodes.h"

namespace mivra::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct ParsedNode {
  std::string ip;
  std::vector<std::string> disks;
};

struct ParseCase {
  std::string text;
  std::vector<ParsedNode> nodes;
};

class ParseNodesTest : public ::testing::TestWithParam<ParseCase> {};

// Nodes are compared by position, so the order in which addresses first appear is part of what
// ParseNodes promises, as is the order of each node's disks.
TEST_P(ParseNodesTest, GroupsEntriesByIpWithDistinctDisks) {
  auto nodes = ParseNodes(GetParam().text);
  ASSERT_TRUE(nodes) << nodes.error().Message();
  // The loop indexes both vectors with the same i, so a size mismatch has to end the test here.
  ASSERT_EQ(nodes->size(), GetParam().nodes.size());
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    EXPECT_EQ((*nodes)[i].IP, GetParam().nodes[i].ip);
    EXPECT_EQ((*nodes)[i].Disks, GetParam().nodes[i].disks);
    // Parsing contacts no host: the name and the client stay unset until something else fills them
    // in.
    EXPECT_EQ((*nodes)[i].Hostname, "");
    EXPECT_EQ((*nodes)[i].sshClient, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, ParseNodesTest,
                         ::testing::Values(ParseCase{"10.0.0.1:/dev/sdb", {{"10.0.0.1", {"/dev/sdb"}}}},
                                           ParseCase{"10.0.0.1:/dev/sdb,10.0.0.1:/dev/sdb,10.0.0.1:/dev/sdc",
                                                     {{"10.0.0.1", {"/dev/sdb", "/dev/sdc"}}}},
                                           ParseCase{
                                               "10.0.0.1:/dev/sdb,10.0.0.2:/dev/sdb,10.0.0.1:/dev/sdc",
                                               {{"10.0.0.1", {"/dev/sdb", "/dev/sdc"}}, {"10.0.0.2", {"/dev/sdb"}}}},
                                           ParseCase{"10.0.0.1:/dev/sdb:x", {{"10.0.0.1", {"/dev/sdb"}}}}));

TEST(ParseNodes, RefusesMalformedEntriesNamingTheFirst) {
  // An entry without a colon and an entry with an empty half get different messages. A trailing
  // comma makes an empty last entry, reported as "". The last case holds two bad entries, and
  // parsing stops at 10.0.0.2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty string provided"},
      {"10.0.0.1", R"(failed to parse "10.0.0.1" to IP:/dev/disk)"},
      {"10.0.0.1:", R"(failed to parse "10.0.0.1:" to IP:/dev/disk: one of part is empty)"},
      {":/dev/sdb", R"(failed to parse ":/dev/sdb" to IP:/dev/disk: one of part is empty)"},
      {"10.0.0.1:/dev/sdb,", R"(failed to parse "" to IP:/dev/disk)"},
      {"10.0.0.1:/dev/sdb,10.0.0.2,10.0.0.3:", R"(failed to parse "10.0.0.2" to IP:/dev/disk)"},
  };
  for (const auto& [text, message] : cases) {
    auto nodes = ParseNodes(text);
    ASSERT_FALSE(nodes) << text;
    EXPECT_EQ(nodes.error().Message(), message) << text;
  }
}

TEST(NodeText, IsOneEntryPerDiskJoinedByCommas) {
  auto nodes = ParseNodes("10.0.0.1:/dev/sdb,10.0.0.2:/dev/sdd,10.0.0.1:/dev/sdc");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(String((*nodes)[0]), "10.0.0.1:/dev/sdb,10.0.0.1:/dev/sdc");
  EXPECT_EQ(String(*nodes), "10.0.0.1:/dev/sdb,10.0.0.1:/dev/sdc,10.0.0.2:/dev/sdd");
  // Text is produced per disk, so a node without disks prints as nothing and would not survive a
  // round trip.
  EXPECT_EQ(String(UnconnectedNode("10.0.0.3")), "");
  // The text form parses back to the same nodes.
  auto again = ParseNodes(String(*nodes));
  ASSERT_TRUE(again);
  EXPECT_EQ(Config(*again), Config(*nodes));
}

TEST(JoinTokenMask, HidesTheTokenWhereverACommandOrOutputCarriesIt) {
  const std::string token = "SWMTKN-1-3pu6hszjas19xyp7ghgosyx9k8atbfcr8p2is99znpy26u2lkl-1awxwuwd3z9j1z3puu7rcgdbx";
  // A value is hidden for either of two reasons: it follows --token, as plain-secret does, or it
  // has the token's own shape, as in the quoted output with no flag. The separator and the closing
  // quotes stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docker swarm join --token " + token + " 10.0.0.1:2377", "docker swarm join --token ******** 10.0.0.1:2377"},
      {"docker swarm join --token plain-secret 10.0.0.1:2377", "docker swarm join --token ******** 10.0.0.1:2377"},
      {"docker swarm join --token=" + token + " 10.0.0.1:2377", "docker swarm join --token=******** 10.0.0.1:2377"},
      {"failed to ssh execute \"join --token " + token + "\": x", "failed to ssh execute \"join --token ********\": x"},
      {"token was \"" + token + "\"\n", "token was \"********\"\n"},
      {"docker swarm leave --force", "docker swarm leave --force"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(MaskJoinToken(text), masked) << text;
}

TEST(NodeExec, LogsTheCommandAndOutputWithTheTokenMasked) {
  testing::FakeNetwork network;
  auto shell = network.Add("10.0.0.1", "node-a");
  Node node = UnconnectedNode("10.0.0.1");
  node.sshClient = shell;
  testing::ClearTestLog();

  ASSERT_TRUE(node.Exec("docker swarm join --token SWMTKN-1-secret-value 10.0.0.2:2377"));

  // Masking must not touch the command itself, since the remote side needs the real token to join.
  EXPECT_THAT(shell->Commands(), ElementsAre("docker swarm join --token SWMTKN-1-secret-value 10.0.0.2:2377"));
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr(R"([10.0.0.1] start execute command "docker swarm join --token ******** 10.0.0.2:2377")"));
  EXPECT_THAT(log,
              HasSubstr(R"([10.0.0.1] command executed "docker swarm join --token ******** 10.0.0.2:2377": done)"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

TEST(NodeExec, ReturnsTheCommandsErrorWithTheTokenMaskedAndItsExitStatus) {
  testing::FakeNetwork network;
  Node node = UnconnectedNode("10.0.0.1");
  node.sshClient = network.Add("10.0.0.1", "node-a");

  auto run = node.Exec("fail --token SWMTKN-1-secret-value");

  ASSERT_FALSE(run);
  // The fake shell echoes the failed command, so the token reaches the message twice, once from
  // the command and once from the output, and both copies must be masked.
  EXPECT_EQ(
      run.error().Message(),
      R"(failed to ssh execute "fail --token ********": echoed fail --token ********: Process exited with status 1)");
  // The status stays readable as a number although the error has been wrapped in more text.
  EXPECT_EQ(run.error().ExitStatus(), 1);
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace mivra::cluster
