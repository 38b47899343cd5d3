// Service containers of a stack on the bench engine of DOCKER_HOST: containers are made with the
// stack label and task-like names, as a swarm would name them.
#include "docker/containers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/go_format.h"
#include "core/logger.h"
#include "support/docker_bench.h"
#include "support/test_log.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// How often the loops try in these tests.
constexpr auto kInterval = 200ms;

// How many times `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class ContainersTest : public testing::DockerBenchLogTest {
 protected:
  // A context that ends after `timeout`.
  static core::Context within(core::Clock::duration timeout) {
    return core::Context::Background().WithTimeout(timeout);
  }

  const std::string busybox_{testing::kBenchBusyboxImage};
};

// Cancels `context` once the test log holds `text` `times` times, so a retry loop ends after
// a known number of attempts however slow the engine is.
class CancelOnceLogged {
 public:
  CancelOnceLogged(const core::Context& context, std::string text, std::size_t times)
      : watcher_([context, text = std::move(text), times](std::stop_token stop) {
          while (!stop.stop_requested() && occurrences(testing::TestLogContents(), text) < times)
            std::this_thread::sleep_for(20ms);
          context.Cancel();
        }) {}

 private:
  std::jthread watcher_;
};

TEST_F(ContainersTest, FindsTheServicesContainersByState) {
  testing::BenchStack stack("t-engine-find");
  const std::string api = stack.Start("api", busybox_, {"sleep", "100000"});
  const std::string nginx = stack.Start("nginx", busybox_, {"sleep", "100000"});
  const std::string stopped = stack.Exited("api", {"true"});
  testing::BenchStack other("t-engine-find-other");
  other.Start("api", busybox_, {"sleep", "100000"});

  auto running = FindRunningContainersByServiceName("t-engine-find", stack.Service("api"));
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_THAT(*running, ElementsAre(api));
  auto exited = FindStoppedContainersByServiceName("t-engine-find", stack.Service("api"));
  ASSERT_TRUE(exited) << exited.error().Message();
  EXPECT_THAT(*exited, ElementsAre(stopped));
  auto all = GetContainers({{"label", "com.docker.stack.namespace=t-engine-find"}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr(core::Sprintf("check container name %q contains %q", "/" + stack.Service("nginx") + ".2.task2",
                                      stack.Service("api"))));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr(R"(state "exited" status "Exited (0))"));
  (void)nginx;
}

TEST_F(ContainersTest, RunsACommandOnceAndReportsItsOutcome) {
  testing::BenchStack stack("t-engine-once");
  const std::string api = stack.Start("api", busybox_, {"sleep", "100000"});
  auto once = ExecInServiceContainer(within(30s), "t-engine-once", stack.Service("api"),
                                     {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(once) << once.error().Message();
  EXPECT_EQ(once->ContainerID, api);
  EXPECT_FALSE(once->Error);
  EXPECT_EQ(once->ExecResult.StdOut, "out\n");
  EXPECT_EQ(once->ExecResult.StdErr, "err\n");
  EXPECT_EQ(once->ExecResult.ExitCode, 3);

  auto none = ExecInServiceContainer(within(30s), "t-engine-once", stack.Service("echo"), {"true"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            R"(there is no containers in service in stack "t-engine-once" service "t-engine-once_echo")");

  // A command that cannot start fails the exec itself.
  auto missing = ExecResponse(within(30s), api, {"no-such-program"});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->ExecResult.ExitCode, 0);

  // The run ends with its context.
  auto slow = ExecResponse(within(1s), api, {"sleep", "30"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "context deadline exceeded");
}

TEST_F(ContainersTest, AWarningOnStandardErrorIsRetriedUntilTheContextEndsAndListedOnce) {
  testing::BenchStack stack("t-engine-warn");
  const std::string api = stack.Start("api", busybox_, {"sleep", "100000"});
  const std::vector<std::string> command = {"sh", "-c", "echo out; echo 'PHP Deprecated: x' >&2"};
  const std::string failure = core::Sprintf(
      "failed to exec stack %q service %q container %q command %q response %s error: %s", "t-engine-warn",
      stack.Service("api"), api, command,
      R"(docker.ExecRespResult{ContainerID:")" + api +
          R"(", Error:error(nil), ExecResult:docker.ExecResult{StdOut:"out\n", StdErr:"PHP Deprecated: x\n", ExitCode:0}})",
      "output on standard error");
  // The loop runs until its context ends: here once three attempts have failed and been logged.
  const core::Context context = within(120s).WithCancel();
  const CancelOnceLogged canceller(context, failure, 3);
  auto run = ExecInServiceContainerUntilSuccess(context, "t-engine-warn", stack.Service("api"), command,
                                                {.interval = kInterval});
  ASSERT_FALSE(run);
  // Listed once however often it happened; an attempt cut by the cancellation may be listed beside it.
  const std::string message = run.error().Message();
  EXPECT_TRUE(message.starts_with(core::Sprintf("failed to exec stack %q service %q command %q last errors [%q",
                                                "t-engine-warn", stack.Service("api"), command, failure)))
      << message;
  EXPECT_TRUE(message.ends_with("]: timeout")) << message;
  EXPECT_EQ(occurrences(message, core::Quote(failure)), 1u);
  EXPECT_GE(occurrences(testing::TestLogContents(), failure), 3u);
}

TEST_F(ContainersTest, TheSecondContainerSucceedsAtTheFirstTryWhenTheFirstFails) {
  testing::BenchStack stack("t-engine-two");
  const std::string good = stack.Start("api", busybox_, {"sleep", "100000"}, {"ROLE=good"});
  const std::string bad = stack.Start("api", busybox_, {"sleep", "100000"}, {"ROLE=bad"});
  // The engine lists the newer container first.
  auto order = FindRunningContainersByServiceName("t-engine-two", stack.Service("api"));
  ASSERT_TRUE(order);
  ASSERT_THAT(*order, ElementsAre(bad, good));

  auto run =
      ExecInServiceContainerUntilSuccess(within(30s), "t-engine-two", stack.Service("api"),
                                         {"sh", "-c", "[ \"$ROLE\" = good ] && echo fine"}, {.interval = kInterval});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->ContainerID, good);
  EXPECT_FALSE(run->Error);
  EXPECT_EQ(run->ExecResult.StdOut, "fine\n");
  EXPECT_EQ(occurrences(testing::TestLogContents(), core::Sprintf("container %q command", bad)), 1u);
}

TEST_F(ContainersTest, WithoutContainersTheLoopWaitsAndNamesTheMissingService) {
  auto run = ExecInServiceContainerUntilSuccess(within(700ms), "t-engine-none", "t-engine-none_api", {"true"},
                                                {.interval = kInterval});
  ASSERT_FALSE(run);
  EXPECT_EQ(
      run.error().Message(),
      core::Sprintf("failed to exec stack %q service %q command %q last errors %q: timeout", "t-engine-none",
                    "t-engine-none_api", std::vector<std::string>{"true"},
                    std::vector<std::string>{
                        R"(there is no containers in service in stack "t-engine-none" service "t-engine-none_api")"}));
}

TEST_F(ContainersTest, TheContainerLoopMasksSecretOutputInItsMessages) {
  testing::BenchStack stack("t-engine-secret");
  const std::string api = stack.Start("api", busybox_, {"sleep", "100000"}, {"SECRET=pw-Secret1"});
  // Ends once an attempt has completed and been logged, not at a fixed time an attempt may outlast.
  const core::Context context = within(120s).WithCancel();
  const CancelOnceLogged canceller(context, R"(StdErr:"warn\n")", 1);
  auto run = ExecInContainerUntilSuccess(context, api, {"sh", "-c", "echo $SECRET; echo warn >&2"},
                                         {.interval = kInterval, .output = Output::Secret});
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Message(), HasSubstr(core::Sprintf("failed to exec container %q command", api)));
  EXPECT_THAT(run.error().Message(), HasSubstr(R"(StdOut:\"<masked>\", StdErr:\"warn\\n\")"));
  EXPECT_THAT(run.error().Message(), Not(HasSubstr("pw-Secret1")));
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("pw-Secret1")));

  auto succeeded = ExecInContainerUntilSuccess(within(30s), api, {"echo", "done"}, {.interval = kInterval});
  ASSERT_TRUE(succeeded) << succeeded.error().Message();
  EXPECT_EQ(succeeded->ExecResult.StdOut, "done\n");
}

TEST_F(ContainersTest, RemovesAndKillsContainersAndAcceptsGoneOnes) {
  testing::BenchStack stack("t-engine-remove");
  const std::string running = stack.Start("api", busybox_, {"sleep", "100000"});
  const std::string victim = stack.Start("api", busybox_, {"sleep", "100000"});
  ASSERT_TRUE(ContainerRemove(running));
  ASSERT_TRUE(ContainerRemove(running));  // gone: nothing matches
  ASSERT_TRUE(ContainerRemove("0123456789ab"));
  ASSERT_TRUE(ContainerKill(victim));
  auto left = GetContainers({{"label", "com.docker.stack.namespace=t-engine-remove"}});
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Id, victim);
  EXPECT_EQ((*left)[0].State, "exited");
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("docker rm " + running));

  auto gone = ContainerKill(running);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), HasSubstr("No such container"));
}

TEST_F(ContainersTest, CleansUpTheServicesExitedContainersOnly) {
  testing::BenchStack stack("t-engine-clean");
  const std::string running = stack.Start("api", busybox_, {"sleep", "100000"});
  stack.Exited("api", {"true"});
  stack.Exited("api", {"sh", "-c", "exit 3"});
  const std::string other = stack.Exited("nginx", {"true"});
  ASSERT_TRUE(CleanUpStoppedServiceContainers("t-engine-clean", stack.Service("api"), kInterval, 30s));
  auto left = GetContainers({{"label", "com.docker.stack.namespace=t-engine-clean"}});
  ASSERT_TRUE(left);
  std::vector<std::string> ids;
  for (const ContainerSummary& container : *left) ids.push_back(container.Id);
  EXPECT_THAT(ids, UnorderedElementsAre(running, other));

  // Nothing to remove: done at the first look.
  ASSERT_TRUE(CleanUpStoppedServiceContainers("t-engine-clean", stack.Service("api"), kInterval, 30s));
}

TEST_F(ContainersTest, WaitsForTheContainerWhoseLogHoldsTheEntry) {
  testing::BenchStack stack("t-engine-logs");
  stack.Start("api", testing::BenchImage("api", "1.0.0"));
  const std::string updated = stack.Start("api", testing::BenchImage("api", "1.0.1"));
  // Another service whose log holds the entry that no container of the api service prints.
  stack.Start("nginx", testing::BenchImage("api", "1.0.0"), {}, {"MIVRA_BENCH_VERSION=1.0.2"});
  const std::string entry = testing::BenchServiceLine("api", "1.0.1");

  auto found = WaitServiceLogs(within(30s), "t-engine-logs", stack.Service("api"), entry, kInterval);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, updated);

  auto logs = ServiceLogs("t-engine-logs", stack.Service("api"), "running");
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_EQ(logs->size(), 2u);
  // The log keeps the engine's framing: an 8-byte header before the line.
  EXPECT_EQ(logs->at(updated).substr(8), entry + "\n");

  testing::ClearTestLog();
  // Long enough that a slow engine still answers at least once before the deadline.
  auto missing =
      WaitServiceLogs(within(5s), "t-engine-logs", stack.Service("api"), "api service running 1.0.2", kInterval);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            core::Sprintf("failed to wait log entry %q with timeout context deadline exceeded in service %q logs: "
                          "check %s for details",
                          "api service running 1.0.2", stack.Service("api"), logger::Get().LogFilePath));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr(R"(entry "api service running 1.0.2" in logs of service)"));

  auto no_service = ServiceLogs("t-engine-logs", stack.Service("echo"), "running");
  ASSERT_FALSE(no_service);
  EXPECT_EQ(no_service.error().Message(),
            R"(failed to find service "t-engine-logs_echo" containers in stack "t-engine-logs")");
}

}  // namespace
}  // namespace mivra::docker
