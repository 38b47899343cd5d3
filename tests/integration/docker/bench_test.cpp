// The test bench answers as the docker tests rely on: its images exist under the names a
// configuration with the bench's repository base renders, announce their version, stop at once,
// and the api console prints what tests/support/docker_bench.h documents.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/build_info.h"
#include "net/http_server.h"
#include "support/docker_bench.h"
#include "unit/net/net_test_support.h"

namespace mivra {
namespace {

using testing::BenchDocker;
using testing::BenchImage;
using testing::kBenchVersions;

class DockerBenchSmokeTest : public testing::DockerBenchTest {
 protected:
  void TearDown() override {
    testing::RemoveBenchObjects("t-bench-");
    build::SetVersion(build::Original().Version);
    config::SetDockerRepoBase(config::BuiltInRepoBase());
  }
};

// The container's log once it holds `line` (waits up to 30 s), or the log as it is.
std::string WaitLog(const std::string& container, const std::string& line) {
  std::string log;
  core::Poll(core::Context::Background(), std::chrono::milliseconds(200), std::chrono::seconds(30), [&] {
    log = BenchDocker({"logs", container}).std_out;
    return log.find(line) != std::string::npos;
  });
  return log;
}

TEST_F(DockerBenchSmokeTest, DefaultImagesExistInTheEngineAndTheRegistry) {
  config::SetDockerRepoBase(std::string(testing::kBenchRepoBase));
  for (const std::string_view version : kBenchVersions) {
    build::SetVersion(std::string(version));
    for (const std::string& image : config::GetDefaults().GetDockerImages()) {
      const core::CapturedRun inspected = BenchDocker({"image", "inspect", "--format", "{{.Id}}", image});
      EXPECT_FALSE(inspected.error) << image << ": " << inspected.std_err;
    }
  }
  EXPECT_FALSE(BenchDocker({"image", "inspect", std::string(testing::kBenchBusyboxImage)}).error);

  for (const std::string_view version : kBenchVersions) {
    const std::string image = BenchImage("api", version, testing::kBenchRegistryRepoBase);
    const core::CapturedRun pulled = BenchDocker({"pull", image});
    EXPECT_FALSE(pulled.error) << image << ": " << pulled.std_err;
    BenchDocker({"rmi", image});
  }
}

TEST_F(DockerBenchSmokeTest, ServicesAnnounceTheirVersionAndStopOnRequest) {
  ASSERT_NO_FATAL_FAILURE(testing::MakeBenchVersion("api", "1.1.4242"));
  struct Case {
    std::string image;
    std::vector<std::string> command;  // as the stack file starts it
    std::string line;
  };
  const Case cases[] = {
      {BenchImage("api", "1.0.1"), {}, testing::BenchServiceLine("api", "1.0.1")},
      {BenchImage("api", "1.1.4242"), {}, testing::BenchServiceLine("api", "1.1.4242")},
      {BenchImage("nginx", "1.0.0"), {}, testing::BenchServiceLine("nginx", "1.0.0")},
      {BenchImage("postgres", "12.2-alpine"),
       {"postgres", "-c", "max_connections=1000"},
       testing::BenchServiceLine("postgresql", "12.2-alpine")},
      {BenchImage("redis", "5.0-alpine"),
       {"redis-server", "--requirepass", "x"},
       testing::BenchServiceLine("redis", "5.0-alpine")},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "t-bench-service-" + std::to_string(index++);
    ASSERT_FALSE(testing::RunBenchContainer(name, c.image, {}, c.command).empty());
    EXPECT_NE(WaitLog(name, c.line).find(c.line), std::string::npos) << c.image;
    // The main process ends on SIGTERM itself instead of waiting for the engine's SIGKILL.
    EXPECT_FALSE(BenchDocker({"stop", name}).error);
    EXPECT_EQ(BenchDocker({"inspect", "--format", "{{.State.ExitCode}}", name}).std_out, "0\n") << c.image;
  }
  BenchDocker({"rmi", BenchImage("api", "1.1.4242")});
}

TEST_F(DockerBenchSmokeTest, ApiConsoleAnswersAsDocumented) {
  const std::string api = "t-bench-console";
  ASSERT_FALSE(testing::RunBenchContainer(api, BenchImage("api", "1.0.1"), {{"t-bench", "console"}}).empty());
  struct Case {
    std::vector<std::string> args;  // after "php artisan"
    int status;
    std::string std_out;
    std::string std_err;
  };
  const std::string email = "ops@example.com";
  const Case cases[] = {
      {{"user:create", "b3BzQGV4YW1wbGUuY29t"}, 0, std::string(testing::kConsolePassword) + "\n\n", ""},
      {{"auth:link", email}, 0, testing::ConsoleLoginLink(email) + "\n", ""},
      {{"auth:link"},
       0,
       testing::ConsoleLoginLine(testing::kConsoleAdmin) + "\n" + testing::ConsoleLoginLine(email) + "\n",
       ""},
      {{"settings:uuid", "0b7e-42"}, 0, "", ""},
      {{"updates:check"}, 0, testing::ConsoleUpdatesCheck("1.0.1") + "\n", ""},
      {{"computeResource:upgrade"}, 0, std::string(testing::kConsoleUpgraded) + "\n", ""},
      {{"nope"}, 1, "", testing::ConsoleUnknownCommand("nope") + "\n"},
      {{"user:create", "bm90LWFuLWFkZHJlc3M="}, 1, "", "user:create: invalid e-mail address \"not-an-address\"\n"},
      {{"settings:uuid"}, 1, "", "settings:uuid takes one identifier\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"exec", api, "php", "artisan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const core::CapturedRun run = BenchDocker(args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.error ? run.error->ExitStatus().value_or(-1) : 0, c.status) << what;
    EXPECT_EQ(run.std_out, c.std_out) << what;
    EXPECT_EQ(run.std_err, c.std_err) << what;
  }
  EXPECT_EQ(BenchDocker({"exec", api, "cat", std::string(testing::kConsoleStateDir) + "/uuid"}).std_out, "0b7e-42\n");

  // The switches: a warning on standard error beside a success, or no output at all, until each is
  // turned off again.
  struct Switch {
    std::string_view file;
    std::string std_out;  // while it is on
    std::string std_err;
  };
  const std::string checked = testing::ConsoleUpdatesCheck("1.0.1") + "\n";
  const Switch switches[] = {
      {testing::kConsoleDeprecationSwitch, checked, std::string(testing::kConsoleDeprecation) + "\n"},
      {testing::kConsoleSilenceSwitch, "", ""},
  };
  for (const Switch& s : switches) {
    for (const bool on : {true, false}) {
      testing::SetConsoleSwitch(api, s.file, on);
      const core::CapturedRun run = BenchDocker({"exec", api, "php", "artisan", "updates:check"});
      EXPECT_FALSE(run.error) << s.file << " " << on;
      EXPECT_EQ(run.std_out, on ? s.std_out : checked) << s.file;
      EXPECT_EQ(run.std_err, on ? s.std_err : "") << s.file;
    }
  }

  // Only the api image has the console.
  ASSERT_FALSE(testing::RunBenchContainer("t-bench-workers", BenchImage("workers", "1.0.1")).empty());
  const core::CapturedRun workers = BenchDocker({"exec", "t-bench-workers", "php", "artisan", "updates:check"});
  EXPECT_TRUE(workers.error);
}

TEST(DockerBenchIsolationTest, AnEngineWithAnotherDataRootIsNeverActedOn) {
  const bool has_docker =
      !core::Local().Capture(core::Context::Background(), core::Command{"docker", {"--version"}}).error;
  MIVRA_REQUIRE_PEER(std::string(has_docker ? "" : "the docker command is missing (package docker.io)"));
  // An engine that keeps its data where a machine's engine does; it records what it was asked.
  std::mutex mutex;
  std::vector<std::string> asked;
  auto engine = net::HttpServer::Start({}, [&](const net::ServerRequest& request) {
    {
      std::lock_guard lock(mutex);
      asked.push_back(request.method + " " + request.target.substr(0, request.target.find('?')));
    }
    if (request.target == "/_ping") return net::ServerResponse{200, {{"API-Version", "1.41"}}, "OK"};
    return net::ServerResponse{200, {{"Content-Type", "application/json"}}, R"({"DockerRootDir":"/var/lib/docker"})"};
  });
  ASSERT_TRUE(engine) << engine.error().Message();
  const std::string host = "tcp://127.0.0.1:" + std::to_string((*engine)->Port());
  const testing::ScopedEnv docker_host("DOCKER_HOST", host);

  const std::string refusal = "the engine on " + host +
                              R"( is not the Docker test bench's: its data root is "/var/lib/docker", not )"
                              R"("/tmp/mivra-docker-bench/root"; the tests act on no other engine)";
  EXPECT_EQ(testing::DockerBenchMissing(), refusal);
  const core::CapturedRun run = BenchDocker({"run", "-d", "--name", "t-bench-foreign", "x"});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->Message(), refusal);
  testing::RemoveBenchObjects("t-bench-");
  std::lock_guard lock(mutex);
  // Only the questions that found out what the engine is; nothing that changes it.
  for (const std::string& request : asked) {
    EXPECT_TRUE(request.starts_with("GET ") || request.starts_with("HEAD ")) << request;
  }
}

}  // namespace
}  // namespace mivra
