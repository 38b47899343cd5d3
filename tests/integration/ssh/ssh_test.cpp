#include "ssh/ssh.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/missing_peer.h"
#include "support/network_namespace.h"
#include "support/scratch_dir.h"
#include "support/ssh_node.h"

namespace mivra::ssh {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// Options that try quickly, recording host keys in the test's own file.
DialOptions quickOptions(const std::string& known_hosts) {
  return {.known_hosts = known_hosts,
          .deadline = std::chrono::seconds(2),
          .beat = std::chrono::milliseconds(50),
          .connect_timeout = std::chrono::seconds(1),
          .keep_alive = std::chrono::seconds(5)};
}

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(keys_.WhyNot());
    port_ = testing::FreeLoopbackPort();
    address_ = core::Sprintf("127.0.0.1:%d", port_);
  }

  std::shared_ptr<Connection> dial() {
    auto connection = Dial(address_, keys_.ClientKey(), quickOptions(dir_ / "known_hosts"));
    EXPECT_TRUE(connection.has_value()) << connection.error().Message();
    return connection ? *connection : nullptr;
  }

  testing::SshKeys keys_;
  testing::ScratchDir dir_;
  int port_ = 0;
  std::string address_;
};

// Whether anyone has connected to the listener, without accepting.
bool connectionPending(int listener) {
  pollfd watched{listener, POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0;
}

TEST_F(SshTest, KeyThatDoesNotParseFailsBeforeAnyTraffic) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{.sin_family = AF_INET,
                    .sin_port = htons(static_cast<std::uint16_t>(port_)),
                    .sin_addr = {htonl(INADDR_LOOPBACK)},
                    .sin_zero = {}};
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  for (const std::string key :
       {"", "not a key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"}) {
    auto connection = Dial(address_, key, quickOptions(dir_ / "known_hosts"));
    ASSERT_FALSE(connection.has_value()) << key;
    EXPECT_TRUE(connection.error().Message().starts_with("ssh: ")) << connection.error().Message();
  }
  EXPECT_FALSE(connectionPending(listener));
  ::close(listener);
}

TEST_F(SshTest, RefusedPastTheDeadlineNamesTheAddressAndTheLastRefusal) {
  DialOptions options = quickOptions(dir_ / "known_hosts");
  options.deadline = std::chrono::milliseconds(500);
  auto connection = Dial(address_, keys_.ClientKey(), options);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().Message(),
            core::Sprintf("failed to connect to \"%s\": dial tcp %s: connect: connection refused", address_, address_));
}

// Connection attempts made so far in this network namespace.
long activeOpens() {
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string header;
  std::string values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (!header.starts_with("Tcp:")) continue;
    std::istringstream names(header);
    std::istringstream numbers(values);
    std::string name;
    std::string number;
    while (names >> name && numbers >> number) {
      if (name == "ActiveOpens") return std::stol(number);
    }
  }
  return -1;
}

TEST_F(SshTest, RefusedThenAcceptedWithinTheDefaultDeadline) {
  std::string failure;
  const std::string why_not = testing::InNetworkNamespace({}, [&] {
    const long before = activeOpens();
    const DialOptions options{.known_hosts = dir_ / "known_hosts"};
    auto dialled = std::async(std::launch::async, [&] { return Dial(address_, keys_.ClientKey(), options); });
    // The server starts only once an attempt has been refused.
    core::Poll(core::Context::Background(), std::chrono::milliseconds(10), std::chrono::seconds(20),
               [&] { return activeOpens() > before; });
    testing::SshServer server(keys_, "127.0.0.1", port_);
    if (!server.WhyNot().empty()) failure = server.WhyNot();
    auto connection = dialled.get();
    if (!connection) failure = connection.error().Message();
  });
  MIVRA_REQUIRE_PEER(why_not);
  EXPECT_EQ(failure, "");
}

TEST_F(SshTest, WrongKeyIsRefusedWithoutRetry) {
  testing::SshServer server(keys_, "127.0.0.1", port_);
  MIVRA_REQUIRE_PEER(server.WhyNot());
  testing::SshKeys other;
  DialOptions options = quickOptions(dir_ / "known_hosts");
  options.deadline = std::chrono::seconds(60);
  auto connection = Dial(address_, other.ClientKey(), options);
  ASSERT_FALSE(connection.has_value());
  EXPECT_TRUE(connection.error().Message().starts_with("ssh: handshake failed: ")) << connection.error().Message();
}

TEST_F(SshTest, FirstContactIsRecordedOnceAndAChangedHostKeyIsRefused) {
  {
    testing::SshServer server(keys_, "127.0.0.1", port_);
    MIVRA_REQUIRE_PEER(server.WhyNot());
    std::vector<std::future<core::Result<std::shared_ptr<Connection>>>> dials;
    for (int i = 0; i < 6; ++i) {
      dials.push_back(std::async(
          std::launch::async, [&] { return Dial(address_, keys_.ClientKey(), quickOptions(dir_ / "known_hosts")); }));
    }
    for (auto& dialled : dials) {
      auto connection = dialled.get();
      EXPECT_TRUE(connection.has_value()) << connection.error().Message();
    }
    const std::string known = ReadFile(dir_ / "known_hosts");
    EXPECT_EQ(std::count(known.begin(), known.end(), '\n'), 1) << known;
    EXPECT_TRUE(known.starts_with(core::Sprintf("[127.0.0.1]:%d ssh-ed25519 ", port_))) << known;
    EXPECT_TRUE(dial() != nullptr);
    EXPECT_EQ(ReadFile(dir_ / "known_hosts"), known);
  }
  ASSERT_TRUE(core::Local().Exec({"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ / "other_host"}}));
  testing::SshServer changed(keys_, "127.0.0.1", port_, "", "", dir_ / "other_host");
  MIVRA_REQUIRE_PEER(changed.WhyNot());
  DialOptions options = quickOptions(dir_ / "known_hosts");
  options.deadline = std::chrono::seconds(60);
  auto connection = Dial(address_, keys_.ClientKey(), options);
  ASSERT_FALSE(connection.has_value());
  EXPECT_TRUE(connection.error().Message().starts_with("ssh: handshake failed: knownhosts: key mismatch"))
      << connection.error().Message();
}

class SshSessionTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<testing::SshServer>(keys_, "127.0.0.1", port_);
    MIVRA_REQUIRE_PEER(server_->WhyNot());
    connection_ = dial();
    ASSERT_NE(connection_, nullptr);
  }

  std::unique_ptr<testing::SshServer> server_;
  std::shared_ptr<Connection> connection_;
};

TEST_F(SshSessionTest, ExecKeepsTheOutputOfAFailedCommand) {
  const ExecOutcome success = Exec(*connection_, "echo out; echo err >&2");
  EXPECT_EQ(success.output, "out\nerr\n");
  EXPECT_FALSE(success.error.has_value());

  const ExecOutcome failed = Exec(*connection_, "false");
  EXPECT_EQ(failed.output, "");
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->Message(), "failed to ssh execute \"false\": : Process exited with status 1");

  const ExecOutcome printed = Exec(*connection_, "echo known text; exit 3");
  EXPECT_EQ(printed.output, "known text\n");
  ASSERT_TRUE(printed.error.has_value());
  EXPECT_EQ(printed.error->ExitStatus(), 3);
}

TEST_F(SshSessionTest, CopyFileWritesTheFileWhileTheSinkRuns) {
  struct Case {
    std::string name;
    std::string content;
  };
  std::string large(64 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  for (const Case& copy : {Case{"empty", ""}, Case{"small.txt", "hello"}, Case{"large.bin", large}}) {
    WriteFile(dir_ / ("local-" + copy.name), copy.content);
    auto copied = CopyFile(*connection_, dir_ / ("local-" + copy.name), dir_ / copy.name, "0640");
    ASSERT_TRUE(copied.has_value()) << copy.name << ": " << copied.error().Message();
    EXPECT_TRUE(ReadFile(dir_ / copy.name) == copy.content) << copy.name;
  }
}

TEST_F(SshSessionTest, CopyFileFailures) {
  WriteFile(dir_ / "local", "data");
  auto missing_directory = CopyFile(*connection_, dir_ / "local", dir_ / "missing/deeper/file", "0644");
  ASSERT_FALSE(missing_directory.has_value());
  EXPECT_EQ(missing_directory.error().ExitStatus(), 1) << missing_directory.error().Message();

  auto missing_file = CopyFile(*connection_, dir_ / "absent", dir_ / "file", "0644");
  ASSERT_FALSE(missing_file.has_value());
  EXPECT_TRUE(missing_file.error().Message().starts_with("failed to open input file " + (dir_ / "absent") + ": "))
      << missing_file.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "file"));
}

TEST_F(SshSessionTest, ConcurrentCommandsOnOneConnectionGetTheirOwnOutput) {
  std::vector<std::future<ExecOutcome>> runs;
  for (int i = 0; i < 10; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return Exec(
          *connection_,
          core::Sprintf("for n in 1 2 3; do echo %d-$n; done; head -c 300000 /dev/zero | tr '\\0' x | wc -c", i));
    }));
  }
  for (int i = 0; i < 10; ++i) {
    const ExecOutcome outcome = runs[static_cast<std::size_t>(i)].get();
    EXPECT_FALSE(outcome.error.has_value()) << outcome.error->Message();
    EXPECT_EQ(outcome.output, core::Sprintf("%d-1\n%d-2\n%d-3\n300000\n", i, i, i));
  }
}

TEST_F(SshSessionTest, RunnerQuotesWordsAndSeparatesStreams) {
  SshRunner runner(connection_);
  const std::string word = "it's $HOME; `id` \"x\"";
  auto printed = runner.Exec({"printf", {"%s\\n", word}});
  ASSERT_TRUE(printed.has_value()) << printed.error().Message();
  EXPECT_EQ(*printed, word + "\n");

  const core::RunOutcome failed =
      runner.Execute(core::Context::Background(), std::string("in"), {"NAME=a b"}, core::NoLog(),
                     {"sh", {"-c", "cat; echo \" $NAME\"; echo err >&2; exit 4"}});
  EXPECT_EQ(failed.output, "in a b\nerr");
  EXPECT_EQ(failed.status, 4);
}

TEST(SshNodeTest, DialsANodeInItsOwnNamespaceByItsAddress) {
  testing::SshKeys keys;
  MIVRA_REQUIRE_PEER(keys.WhyNot());
  testing::TestSide side;
  MIVRA_REQUIRE_PEER(side.WhyNot());
  testing::SshNode node(keys, side, "node-a", 11);
  MIVRA_REQUIRE_PEER(node.WhyNot());
  testing::ScratchDir dir;
  ExecOutcome outcome;
  ASSERT_TRUE(side.Run([&] {
    auto connection = Dial(node.Address(), keys.ClientKey(), quickOptions(dir / "known_hosts"));
    if (connection)
      outcome = Exec(**connection, "hostname");
    else
      outcome.error = connection.error();
  }));
  EXPECT_FALSE(outcome.error.has_value()) << outcome.error->Message();
  EXPECT_EQ(outcome.output, "node-a\n");
}

}  // namespace
}  // namespace mivra::ssh
