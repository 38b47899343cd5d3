// The real-engine test bench (tests/tools/docker-bench): where its engine listens, the names of its
// images, what the api image's console prints, and helpers that prepare and clean up through the
// docker command. ctest starts the bench for the tests registered with mivra_uses_docker_bench().
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/exec.h"
#include "core/logger.h"
#include "net/http_client.h"
#include "support/missing_peer.h"
#include "support/test_log.h"

namespace mivra::testing {

// The engine's address; DOCKER_HOST of the docker tests.
inline constexpr std::string_view kBenchDockerHost = "unix:///tmp/mivra-docker-bench/docker.sock";
// The local registry: plain HTTP, no authentication.
inline constexpr std::string_view kBenchRegistry = "127.0.0.1:5000";
// Repository base of the bench images in the engine (port-less, as the tag helpers want).
inline constexpr std::string_view kBenchRepoBase = "localhost/nxt";
// Repository base of the same images in the registry; the engine does not hold these names.
inline constexpr std::string_view kBenchRegistryRepoBase = "127.0.0.1:5000/nxt";
// The versions of the own images (api, workers, echo, nginx) in the engine and in the registry.
inline constexpr std::array<std::string_view, 2> kBenchVersions = {"1.0.0", "1.0.1"};
// A plain busybox root (CMD /bin/sh) for general use.
inline constexpr std::string_view kBenchBusyboxImage = "localhost/mivra-bench/busybox:latest";
// The api image, console included, whose main process stays up but never prints its running line.
inline constexpr std::string_view kBenchSilentApiImage = "localhost/mivra-bench/api-silent:latest";
// Where the nginx image's stand-ins for `installer` and /usr/sbin/nginx record each call: "call <program>",
// then one "arg <argument>" line per argument.
inline constexpr std::string_view kBenchNginxCalls = "/var/lib/mivra-bench/calls";

// "<base>/<service>:<version>", e.g. BenchImage("api", "1.0.0") is "localhost/nxt/api:1.0.0".
inline std::string BenchImage(std::string_view service, std::string_view version,
                              std::string_view base = kBenchRepoBase) {
  return std::string(base) + "/" + std::string(service) + ":" + std::string(version);
}

// The line every bench image's main process prints at start; the api image's is what updates wait for.
inline std::string BenchServiceLine(std::string_view service, std::string_view version) {
  return std::string(service) + " service running " + std::string(version);
}

// The api image's console, `php artisan <command> ...`; each output line ends with a line feed.
// Its state lives in kConsoleStateDir: "users" (one created e-mail a line), "uuid", "upgrades".
inline constexpr std::string_view kConsoleStateDir = "/var/lib/mivra-bench";
// "user:create <Base64 e-mail>" prints this password and a blank line (invalid Base64 or address: exit 1).
inline constexpr std::string_view kConsolePassword = "Bench-Passw0rd";
// The administrator that "auth:link" without an argument always lists first.
inline constexpr std::string_view kConsoleAdmin = "admin@bench.mivra.test";
// "auth:link <email>" prints this link alone.
inline std::string ConsoleLoginLink(std::string_view email) {
  return "https://bench.mivra.test/auth/link/" + std::string(email);
}
// "auth:link" prints this line for kConsoleAdmin, then for each e-mail that user:create received.
inline std::string ConsoleLoginLine(std::string_view email) {
  return "Login link for " + std::string(email) + ": " + ConsoleLoginLink(email);
}
// "updates:check" prints this line with the image's version.
inline std::string ConsoleUpdatesCheck(std::string_view version) {
  return "MIVRA " + std::string(version) + " is up to date";
}
// "computeResource:upgrade" prints this line. "settings:uuid <id>" prints nothing and stores the id.
inline constexpr std::string_view kConsoleUpgraded = "Compute resources upgraded";
// An unknown command exits 1 with this message on standard error.
inline std::string ConsoleUnknownCommand(std::string_view command) {
  return "Command \"" + std::string(command) + "\" is not defined.";
}
// While this file exists in the container, every command also writes kConsoleDeprecation (and a line
// feed) to standard error; successful commands still exit 0. See SetConsoleSwitch.
inline constexpr std::string_view kConsoleDeprecationSwitch = "/tmp/mivra-bench-deprecations";
inline constexpr std::string_view kConsoleDeprecation =
    "PHP Deprecated:  Bench console deprecation warning in /var/www/backend/artisan on line 1";
// While this file exists in the container, every command does nothing, prints nothing on standard
// output and exits 0.
inline constexpr std::string_view kConsoleSilenceSwitch = "/tmp/mivra-bench-silence";

// DOCKER_HOST as ctest set it, or the bench's address.
inline std::string BenchDockerHost() {
  const char* host = std::getenv("DOCKER_HOST");
  return host != nullptr && *host != '\0' ? std::string(host) : std::string(kBenchDockerHost);
}

// The data root of the bench's engine; an engine with any other is not the bench's.
inline constexpr std::string_view kBenchDataRoot = "/tmp/mivra-docker-bench/root";

namespace detail {
// Runs `docker -H <engine of BenchDockerHost()> args...`, whatever engine answers there.
inline core::CapturedRun RunDocker(std::vector<std::string> args, std::chrono::seconds limit) {
  args.insert(args.begin(), {"-H", BenchDockerHost()});
  return core::Local().Capture(core::Context::Background().WithTimeout(limit), core::Command{"docker", args});
}
}  // namespace detail

// Why the engine of BenchDockerHost() is not the bench's own (it does not answer, or it keeps its data
// elsewhere), or "" when it is. An engine found to be the bench's is not asked again.
inline std::string ForeignEngine() {
  static std::mutex mutex;
  static std::string verified_host;
  const std::string host = BenchDockerHost();
  const std::lock_guard lock(mutex);
  if (host == verified_host) return "";
  const core::CapturedRun run = detail::RunDocker({"info", "--format", "{{.DockerRootDir}}"}, std::chrono::seconds(15));
  if (run.error) {
    std::string why = run.error->Message() + ": " + run.std_err;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return "the Docker test bench does not answer on " + host + " (" + why +
           "); start it with tests/tools/docker-bench start";
  }
  const std::string root = run.std_out.substr(0, run.std_out.find('\n'));
  if (root != kBenchDataRoot) {
    return "the engine on " + host + " is not the Docker test bench's: its data root is \"" + root + "\", not \"" +
           std::string(kBenchDataRoot) + "\"; the tests act on no other engine";
  }
  verified_host = host;
  return "";
}

// Runs `docker -H <bench> args...` and captures both streams; a run ends after `limit`. Refused without
// running anything when the engine there is not the bench's.
inline core::CapturedRun BenchDocker(std::vector<std::string> args,
                                     std::chrono::seconds limit = std::chrono::seconds(120)) {
  if (std::string foreign = ForeignEngine(); !foreign.empty()) {
    core::CapturedRun refused;
    refused.error = core::Error(std::move(foreign));
    return refused;
  }
  return detail::RunDocker(std::move(args), limit);
}

// Why the bench cannot serve the tests, or "" when its own engine and its registry answer.
inline std::string DockerBenchMissing() {
  if (std::string foreign = ForeignEngine(); !foreign.empty()) return foreign;
  const std::string registry = "http://" + std::string(kBenchRegistry) + "/v2/";
  const net::HttpClient client(net::ClientOptions{.request_timeout = std::chrono::seconds(5)});
  auto answer = client.Do(core::Context::Background(), net::Request{.url = registry});
  if (answer && answer->status == 200) return "";
  return "the Docker test bench's registry does not answer on " + registry + " (" +
         (answer ? answer->Status() : answer.error().Message()) + "); start it with tests/tools/docker-bench start";
}

// Base of tests that need the bench: each test is skipped when the bench's own engine does not answer
// on DOCKER_HOST (another engine there counts as none), and fails instead when CI is "true". Without
// DOCKER_HOST, the code under test is pointed at the bench too, never at the machine's own engine.
class DockerBenchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("DOCKER_HOST", std::string(kBenchDockerHost).c_str(), 0);
    missing_ = DockerBenchMissing();
  }
  void SetUp() override { MIVRA_REQUIRE_PEER(missing_); }

 private:
  static inline std::string missing_;
};

// A bench test that reads the debug lines of the program log, which it starts empty.
class DockerBenchLogTest : public DockerBenchTest {
 protected:
  void SetUp() override {
    DockerBenchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ClearTestLog();
    logger::Get().SetLevel(logger::Level::Debug);
  }
  void TearDown() override { logger::Get().SetLevel(logger::Level::Info); }
};

// Runs a detached container named `name` with `labels` and `env` (NAME=value entries); returns its
// id ("" after a test failure).
inline std::string RunBenchContainer(const std::string& name, const std::string& image,
                                     const std::map<std::string, std::string>& labels = {},
                                     const std::vector<std::string>& command = {},
                                     const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = {"run", "-d", "--name", name};
  for (const auto& [key, value] : labels) args.insert(args.end(), {"--label", key + "=" + value});
  for (const std::string& entry : env) args.insert(args.end(), {"-e", entry});
  args.push_back(image);
  args.insert(args.end(), command.begin(), command.end());
  const core::CapturedRun run = BenchDocker(args);
  if (run.error) {
    ADD_FAILURE() << "docker run " << name << ": " << run.error->Message() << ": " << run.std_err;
    return "";
  }
  return run.std_out.substr(0, run.std_out.find('\n'));
}

// Turns one of the api console's switches (kConsoleDeprecationSwitch, kConsoleSilenceSwitch) on or
// off in `container`.
inline void SetConsoleSwitch(const std::string& container, std::string_view switch_file, bool on) {
  const std::string file(switch_file);
  const core::CapturedRun run = BenchDocker(on ? std::vector<std::string>{"exec", container, "touch", file}
                                               : std::vector<std::string>{"exec", container, "rm", "-f", file});
  EXPECT_FALSE(run.error) << "switching " << file << " in " << container << ": " << run.std_err;
}

// Makes BenchImage(service, version) from the 1.0.0 image with `version` as the version it prints.
inline void MakeBenchVersion(const std::string& service, const std::string& version) {
  const core::CapturedRun created = BenchDocker({"create", BenchImage(service, kBenchVersions[0])});
  ASSERT_FALSE(created.error) << created.std_err;
  const std::string id = created.std_out.substr(0, created.std_out.find('\n'));
  const core::CapturedRun committed =
      BenchDocker({"commit", "-c", "ENV MIVRA_BENCH_VERSION=" + version, id, BenchImage(service, version)});
  BenchDocker({"rm", id});
  ASSERT_FALSE(committed.error) << committed.std_err;
}

// Removes every service, container, network, volume, secret and config whose name starts with
// `prefix` (services, secrets and configs only exist in swarm mode), waiting up to a minute until
// none is left.
inline void RemoveBenchObjects(const std::string& prefix) {
  struct Kind {
    std::vector<std::string> list;
    std::vector<std::string> remove;
  };
  const std::array<Kind, 6> kinds = {{
      {{"service", "ls", "--format", "{{.Name}}"}, {"service", "rm"}},
      {{"container", "ls", "-a", "--format", "{{.Names}}"}, {"container", "rm", "-f", "-v"}},
      {{"network", "ls", "--format", "{{.Name}}"}, {"network", "rm"}},
      {{"volume", "ls", "--format", "{{.Name}}"}, {"volume", "rm", "-f"}},
      {{"secret", "ls", "--format", "{{.Name}}"}, {"secret", "rm"}},
      {{"config", "ls", "--format", "{{.Name}}"}, {"config", "rm"}},
  }};
  // The names with `prefix` of each kind, in the order of `kinds`.
  const auto matching = [&] {
    std::vector<std::vector<std::string>> found(kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const core::CapturedRun listed = BenchDocker(kinds[i].list);
      if (listed.error) continue;  // not a swarm manager
      std::size_t start = 0;
      for (std::size_t end; (end = listed.std_out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string name = listed.std_out.substr(start, end - start);
        if (name.starts_with(prefix)) found[i].push_back(std::move(name));
      }
    }
    return found;
  };
  std::vector<std::string> left;
  const auto sweep = [&] {
    const auto found = matching();
    bool any = false;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (found[i].empty()) continue;
      any = true;
      std::vector<std::string> args = kinds[i].remove;
      args.insert(args.end(), found[i].begin(), found[i].end());
      BenchDocker(args);  // tasks may still hold a network or volume: the next sweep tries again
    }
    left.clear();
    if (!any) return true;
    for (const auto& names : matching()) left.insert(left.end(), names.begin(), names.end());
    return left.empty();
  };
  const core::PollOutcome outcome =
      core::Poll(core::Context::Background(), std::chrono::seconds(1), std::chrono::seconds(60), sweep);
  EXPECT_EQ(outcome, core::PollOutcome::Satisfied) << "left on the bench: " << ::testing::PrintToString(left);
}

// Containers of one test's stack as a swarm would name and label them ("<stack>_<service>.<n>.task<n>",
// com.docker.stack.namespace=<stack>), without a swarm; all are removed at destruction.
class BenchStack {
 public:
  explicit BenchStack(std::string stack) : stack_(std::move(stack)) {}
  ~BenchStack() { RemoveBenchObjects(stack_ + "_"); }
  BenchStack(const BenchStack&) = delete;
  BenchStack& operator=(const BenchStack&) = delete;

  // The stack name, also the label value.
  [[nodiscard]] const std::string& Stack() const { return stack_; }
  // The full name of one of the stack's services: <stack>_<service>.
  [[nodiscard]] std::string Service(const std::string& service) const { return stack_ + "_" + service; }

  // Starts a container of the service from `image` (the image's command when `command` is empty) with
  // `env` (NAME=value entries); returns its id ("" after a test failure).
  std::string Start(const std::string& service, const std::string& image, const std::vector<std::string>& command = {},
                    const std::vector<std::string>& env = {}) {
    ++tasks_;
    const std::string name = Service(service) + "." + std::to_string(tasks_) + ".task" + std::to_string(tasks_);
    return RunBenchContainer(name, image, {{"com.docker.stack.namespace", stack_}}, command, env);
  }
  // Runs a busybox container of the service until `command` ends; returns its id.
  std::string Exited(const std::string& service, const std::vector<std::string>& command) {
    const std::string id = Start(service, std::string(kBenchBusyboxImage), command);
    if (id.empty()) return id;
    const core::CapturedRun waited = BenchDocker({"wait", id});
    EXPECT_FALSE(waited.error) << "docker wait " << id << ": " << waited.std_err;
    return id;
  }

 private:
  std::string stack_;
  int tasks_ = 0;
};

}  // namespace mivra::testing
