// The engine client against the bench engine of DOCKER_HOST.
#include "docker/engine_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/multiplexed_stream.h"
#include "support/docker_bench.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads a multiplexed body to its end.
core::Result<Demultiplexer> readAll(net::BodyReader& body) {
  Demultiplexer output;
  std::string chunk(4096, '\0');
  while (true) {
    auto received = body.Read(chunk);
    if (!received) return std::unexpected(received.error());
    if (*received == 0) break;
    if (auto written = output.Write(std::string_view(chunk).substr(0, *received)); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto closed = output.Close(); !closed) return std::unexpected(closed.error());
  return output;
}

class EngineClientTest : public testing::DockerBenchTest {
 protected:
  void SetUp() override {
    DockerBenchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto client = EngineClient::FromEnvironment();
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  core::Context context_ = core::Context::Background().WithTimeout(60s);
  const std::string busybox_{testing::kBenchBusyboxImage};
  testing::BenchStack stack_{"t-engine-client"};
  std::optional<EngineClient> client_;
};

TEST_F(EngineClientTest, NegotiatesTheVersionAndListsContainersByLabel) {
  EXPECT_EQ(client_->ApiVersion(context_), "1.41");  // dockerd 20.10
  const std::string id = stack_.Start("api", busybox_, {"sleep", "100000"});
  auto containers = client_->ContainerList(context_, {{"label", {"com.docker.stack.namespace=t-engine-client"}}}, true);
  ASSERT_TRUE(containers) << containers.error().Message();
  ASSERT_EQ(containers->size(), 1u);
  EXPECT_EQ((*containers)[0].Id, id);
  EXPECT_THAT((*containers)[0].Names, ElementsAre("/t-engine-client_api.1.task1"));
  EXPECT_EQ((*containers)[0].State, "running");
  EXPECT_EQ((*containers)[0].Image, busybox_);
  EXPECT_EQ((*containers)[0].Labels["com.docker.stack.namespace"], "t-engine-client");
}

TEST_F(EngineClientTest, RunsAnAttachedExecAndReadsItsStreamsAndExitCode) {
  const std::string id = stack_.Start("api", busybox_, {"sleep", "100000"});
  // Enough output for many reads and frames, on both streams.
  const std::string script =
      "echo out; echo err >&2; head -c 300000 /dev/zero | tr '\\0' x; echo; echo end >&2; exit 3";
  for (int run = 0; run < 10; ++run) {
    auto exec_id = client_->ExecCreate(context_, id, ExecConfig{.Cmd = {"sh", "-c", script}});
    ASSERT_TRUE(exec_id) << exec_id.error().Message();
    auto stream = client_->ExecStartAttached(context_, *exec_id);
    ASSERT_TRUE(stream) << stream.error().Message();
    auto output = readAll(**stream);
    ASSERT_TRUE(output) << output.error().Message();
    EXPECT_EQ(output->StdOut(), "out\n" + std::string(300000, 'x') + "\n");
    EXPECT_EQ(output->StdErr(), "err\nend\n");
    auto inspected = client_->ExecInspectById(context_, *exec_id);
    ASSERT_TRUE(inspected) << inspected.error().Message();
    EXPECT_FALSE(inspected->Running);
    EXPECT_EQ(inspected->ExitCode, 3);
  }
}

TEST_F(EngineClientTest, AnAttachedStreamEndsWithTheContext) {
  const std::string id = stack_.Start("api", busybox_, {"sleep", "100000"});
  auto exec_id = client_->ExecCreate(context_, id, ExecConfig{.Cmd = {"sleep", "30"}});
  ASSERT_TRUE(exec_id) << exec_id.error().Message();
  const core::Context short_context = core::Context::Background().WithTimeout(1s);
  auto stream = client_->ExecStartAttached(short_context, *exec_id);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto output = readAll(**stream);
  ASSERT_FALSE(output);
  EXPECT_THAT(output.error().Message(), HasSubstr("context deadline exceeded"));
}

TEST_F(EngineClientTest, ReadsContainerLogsAsTheEngineStreamsThem) {
  const std::string id = stack_.Start("api", busybox_, {"sh", "-c", "echo to-out; echo to-err >&2; exec sleep 100000"});
  std::optional<Demultiplexer> logs;
  core::Poll(context_, 100ms, 30s, [&] {
    auto stream = client_->ContainerLogs(context_, id, {});
    if (!stream) return false;
    auto output = readAll(**stream);
    if (output && output->StdErr() == "to-err\n") logs = std::move(*output);
    return logs.has_value();
  });
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->StdOut(), "to-out\n");
}

TEST_F(EngineClientTest, EngineErrorsCarryTheEnginesTextAndStatus) {
  auto killed = client_->ContainerKill(context_, "t-engine-client-missing", "SIGKILL");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(),
            "Error response from daemon: Cannot kill container: t-engine-client-missing: No such container: "
            "t-engine-client-missing");
  EXPECT_EQ(killed.error().HttpStatus(), 404);

  const std::string stopped = stack_.Exited("api", {"true"});
  auto exec_id = client_->ExecCreate(context_, stopped, ExecConfig{.Cmd = {"true"}});
  ASSERT_FALSE(exec_id);
  EXPECT_THAT(exec_id.error().Message(), HasSubstr("Error response from daemon: Container " + stopped));
  EXPECT_THAT(exec_id.error().Message(), HasSubstr("is not running"));
  EXPECT_EQ(exec_id.error().HttpStatus(), 409);

  // A name that would reach another endpoint is refused before any request; the engine's own
  // redirect of a path it cleaned is an error, not a success.
  auto escaped = client_->ContainerKill(context_, "../../images/x", "SIGKILL");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().Message(), R"(invalid name "../../images/x" for a request path)");
  auto redirected = client_->Send(context_, {.method = "POST", .path = "/containers/x/../../images/y/kill"});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().HttpStatus(), 301);
}

}  // namespace
}  // namespace mivra::docker
