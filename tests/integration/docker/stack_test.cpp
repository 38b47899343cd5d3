// Stacks against the bench engine of DOCKER_HOST: the rendered main stack deployed and removed, volumes,
// following versions of an image; the HTTP probe against servers in the test.
#include "docker/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "config/config.h"
#include "core/build_info.h"
#include "docker/stack_template.h"
#include "net/http_server.h"
#include "support/docker_bench.h"
#include "support/local_swarm.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"
#include "unit/net/net_test_support.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The lines of a command's output, without empty ones.
std::vector<std::string> lines(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) found.push_back(line);
  }
  return found;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The docker command's standard output; a failure is reported to the test.
std::string docker(const std::vector<std::string>& args) {
  const core::CapturedRun run = testing::BenchDocker(args);
  if (run.error) ADD_FAILURE() << ::testing::PrintToString(args) << ": " << run.error->Message() << ": " << run.std_err;
  return run.std_out;
}

class StackTest : public testing::DockerBenchTest {
 protected:
  void SetUp() override {
    DockerBenchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing::ClearTestLog();
  }

  const std::string busybox_{testing::kBenchBusyboxImage};
};

// The main stack rendered from a configuration whose images come from the bench's localhost/nxt, its
// storage in a scratch directory.
class MainStackTest : public StackTest {
 protected:
  static constexpr const char* kStack = "t-images-main";

  void SetUp() override {
    StackTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    session_.emplace();
    ASSERT_TRUE(testing::SwarmSession::Ensure());
    removeLeftovers();
  }
  void TearDown() override {
    if (!session_) return;
    removeLeftovers();
  }

  // Renders the main stack file of version 1.0.0; returns its path.
  std::string renderedStackFile() {
    config::SetDockerRepoBase(std::string(testing::kBenchRepoBase));
    build::SetVersion("1.0.0");
    config::Config conf = config::GetDefaults();
    conf.Web.UiPortHttp = 18080;
    conf.Web.UiPortHttps = 18443;
    conf.App.Host = "panel.test";
    conf.App.PassportKeyPair = {dir_ / "passport_public.key", dir_ / "passport_private.key"};
    conf.Storage = {dir_ / "log",      dir_ / "certs",    dir_ / "misc",       dir_ / "redis",      dir_ / "public",
                    dir_ / "rabbitmq", dir_ / "influxdb", dir_ / "iso_images", dir_ / "postgresql", dir_ / "dryrun"};
    for (const std::string& directory : conf.GetStackStorageDirectories())
      std::filesystem::create_directories(directory);
    testing::WriteFile(conf.App.PassportKeyPair.PublicKeyFilePath, "public key\n");
    testing::WriteFile(conf.App.PassportKeyPair.PrivateKeyFilePath, "private key\n");
    const std::string path = dir_ / "stack.yml";
    auto generated = GenerateStackFile(path, BindConfigToStackValues(conf, "1.0.0", "1"));
    EXPECT_TRUE(generated) << generated.error().Message();
    return path;
  }

  static std::vector<std::string> stackVolumes() {
    return lines(docker({"volume", "ls", "-q", "--filter", std::string("name=") + kStack + "_"}));
  }
  static std::vector<std::string> stackContainers(const std::string& state) {
    std::vector<std::string> args = {"ps", "-q", "--filter", std::string("label=com.docker.stack.namespace=") + kStack};
    if (state.empty()) args.push_back("--all");
    if (!state.empty()) args.insert(args.end(), {"--filter", "status=" + state});
    return lines(docker(args));
  }

 private:
  static void removeLeftovers() { testing::RemoveBenchObjects(kStack); }

  std::optional<testing::SwarmSession> session_;
  testing::ScratchDir dir_;
};

TEST_F(MainStackTest, DeploysTheRenderedStackAndRemovesItKeepingItsVolumes) {
  const std::string file = renderedStackFile();
  ASSERT_TRUE(StackDeploy(core::Local(), kStack, file).has_value());

  std::vector<std::string> running;
  core::Poll(core::Context::Background(), 500ms, 2min, [&] {
    running = stackContainers("running");
    return running.size() == 8;
  });
  ASSERT_EQ(running.size(), 8u) << docker({"stack", "ps", "--no-trunc", kStack});
  EXPECT_EQ(countOf(docker({"ps", "--filter", std::string("label=com.docker.stack.namespace=") + kStack, "--format",
                            "{{.Image}}"}),
                    std::string(testing::kBenchRepoBase) + "/"),
            8u);
  auto networks = GetStackNetworks(kStack);
  ASSERT_TRUE(networks) << networks.error().Message();
  ASSERT_EQ(networks->size(), 1u);
  EXPECT_EQ(networks->front().Name, std::string(kStack) + "_app-network");
  EXPECT_EQ(networks->front().Labels["com.docker.stack.namespace"], kStack);
  EXPECT_EQ(stackVolumes().size(), 8u);

  ASSERT_TRUE(StackRemove(core::Local(), kStack).has_value());
  EXPECT_THAT(stackContainers(""), IsEmpty());
  auto left = GetStackNetworks(kStack);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_THAT(*left, IsEmpty());
  EXPECT_EQ(stackVolumes().size(), 8u) << "a removed stack keeps its named volumes";
  EXPECT_TRUE(StackRemove(core::Local(), kStack).has_value()) << "a stack already gone";
}

TEST_F(StackTest, ARejectedDeployIsTriedThreeTimesAndReturnsTheLastError) {
  const testing::ScratchDir dir;
  auto deployed = StackDeploy(core::Local(), "t-images-rejected", dir / "missing.yml");
  ASSERT_FALSE(deployed);
  EXPECT_THAT(deployed.error().Message(), HasSubstr("missing.yml"));
  EXPECT_EQ(countOf(testing::TestLogContents(), deployed.error().Message()), 3u) << testing::TestLogContents();
}

TEST_F(StackTest, NetworkRemoveWaitsUntilTheNetworkIsGone) {
  const std::string name = "t-images-network";
  testing::BenchDocker({"network", "rm", name});
  const std::string id = docker({"network", "create", "--label", "com.docker.stack.namespace=t-images-net", name});
  ASSERT_FALSE(HasFailure());
  auto networks = GetStackNetworks("t-images-net");
  ASSERT_TRUE(networks) << networks.error().Message();
  ASSERT_EQ(networks->size(), 1u);
  EXPECT_EQ(networks->front().Id + "\n", id);

  ASSERT_TRUE(NetworkRemove(networks->front().Id).has_value());
  EXPECT_TRUE(testing::BenchDocker({"network", "inspect", name}).error);
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("docker network rm " + networks->front().Id));
  EXPECT_TRUE(NetworkRemove(networks->front().Id).has_value()) << "a network already gone";
}

TEST_F(StackTest, VolumeRemoveRetriesWhileTheVolumeIsInUse) {
  const std::string volume = "t-images-busy";
  const std::string user = "t-images-volume-user";
  testing::BenchDocker({"rm", "-f", user});
  testing::BenchDocker({"volume", "rm", "-f", volume});
  const std::string started =
      docker({"run", "-d", "--name", user, "-v", volume + ":/data", busybox_, "sleep", "100000"});
  ASSERT_FALSE(HasFailure());
  const std::string user_id = lines(started).front();

  auto removed = VolumeRemove(volume, 100ms, 500ms);
  testing::BenchDocker({"rm", "-f", user});
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().Message(),
              AllOf(StartsWith("failed wait 500ms volume remove \"t-images-busy\" last error: Error response from "
                               "daemon: "),
                    HasSubstr("volume is in use")));
  EXPECT_THAT(testing::TestLogContents(),
              AllOf(HasSubstr("volume t-images-busy used by container " + user_id + " with state running"),
                    HasSubstr("docker volume remove t-images-busy")));

  ASSERT_TRUE(VolumeRemove(volume, 100ms, 1min).has_value());
  EXPECT_TRUE(testing::BenchDocker({"volume", "inspect", volume}).error);

  testing::ClearTestLog();
  EXPECT_TRUE(VolumeRemove(volume).has_value()) << "an absent volume";
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("docker volume remove")));
}

// A stack of containers made from port-less names of the busybox image, as a rolling update leaves it.
class VersionsTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* name : {"localhost/t-images/api:1.0.0", "localhost/t-images/api:1.0.1",
                             "localhost/t-images/workers:1.0.0", "localhost:5000/t-images/api:1.0.0"}) {
      tags_.emplace_back(name);
      docker({"tag", busybox_, name});
      ASSERT_FALSE(HasFailure());
    }
    stack_.emplace("t-images-versions");
  }
  void TearDown() override {
    stack_.reset();
    for (const std::string& tag : tags_) testing::BenchDocker({"rmi", tag});
  }
  std::string start(const std::string& service, const std::string& image) {
    return stack_->Start(service, image, {"sleep", "100000"});
  }
  static std::string state(const std::string& id) {
    const std::vector<std::string> status = lines(docker({"inspect", "--format", "{{.State.Status}}", id}));
    return status.empty() ? "" : status.front();
  }

  std::vector<std::string> tags_;
  std::optional<testing::BenchStack> stack_;
};

TEST_F(VersionsTest, FollowsTheVersionOfOneImageAndKillsTheOldContainers) {
  const std::string old_api = start("api", "localhost/t-images/api:1.0.0");
  const std::string new_api = start("api", "localhost/t-images/api:1.0.1");
  const std::string workers = start("workers", "localhost/t-images/workers:1.0.0");
  const std::string from_registry = start("api", "localhost:5000/t-images/api:1.0.0");
  const std::string& stack = stack_->Stack();

  EXPECT_TRUE(
      StackEnsureContainersImageVersion(core::Context::Background().WithTimeout(1min), stack, "echo", "1.0.1", 10ms)
          .has_value())
      << "no container of the image";
  auto behind =
      StackEnsureContainersImageVersion(core::Context::Background().WithTimeout(300ms), stack, "api", "1.0.1", 20ms);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().Message(), "context deadline exceeded");

  ASSERT_TRUE(StackStopContainersOldImageVersion(stack, "api", "1.0.1").has_value());
  EXPECT_NE(state(old_api), "running");
  EXPECT_EQ(state(new_api), "running");
  EXPECT_EQ(state(workers), "running");
  EXPECT_NE(state(from_registry), "running") << "a registry's port is no tag";
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr("stop old container \"" + old_api +
                             "\" image \"localhost/t-images/api:1.0.0\" at update to version \"1.0.1\""));
  EXPECT_THAT(log, HasSubstr("stop old container \"" + from_registry +
                             "\" image \"localhost:5000/t-images/api:1.0.0\" at update to version \"1.0.1\""));
  EXPECT_EQ(countOf(log, "stop old container"), 2u);

  EXPECT_TRUE(
      StackEnsureContainersImageVersion(core::Context::Background().WithTimeout(1min), stack, "api", "1.0.1", 10ms)
          .has_value());
}

// An HTTP server that answers 503 to its first `unavailable` requests, then 200.
class ServiceUnderProbe {
 public:
  explicit ServiceUnderProbe(int unavailable, std::optional<net::TlsIdentity> tls = std::nullopt) {
    auto started = net::HttpServer::Start(net::ServerOptions{.tls = std::move(tls)},
                                          [this, unavailable](const net::ServerRequest&) {
                                            const bool up = ++requests_ > unavailable;
                                            return net::ServerResponse{up ? 200 : 503, {}, up ? "{\"up\":1}" : ""};
                                          });
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
  }
  [[nodiscard]] std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(server_->Port()) + "/meta";
  }
  [[nodiscard]] int Requests() const { return requests_; }

 private:
  std::atomic<int> requests_ = 0;
  std::unique_ptr<net::HttpServer> server_;
};

TEST(StackProbeHttpServiceTest, AnswersWhetherTheServiceSaid200InTime) {
  const core::Context background = core::Context::Background();
  ServiceUnderProbe starting(3);
  EXPECT_TRUE(StackProbeHttpService(background, starting.Url(), 1min));
  EXPECT_EQ(starting.Requests(), 4);

  ServiceUnderProbe early(0);
  EXPECT_FALSE(StackProbeHttpService(background, early.Url(), 300ms));
  EXPECT_EQ(early.Requests(), 0) << "the first request goes out on the first tick";

  ServiceUnderProbe down(1000);
  EXPECT_FALSE(StackProbeHttpService(background, down.Url(), 1200ms));
  EXPECT_THAT(down.Requests(), ::testing::AllOf(::testing::Ge(1), ::testing::Le(2)));
}

TEST(StackProbeHttpServiceTest, ChecksTheCertificateOnlyWhenOneIsPinned) {
  const testing::TestIdentity identity = testing::MakeCertificate("127.0.0.1", "IP:127.0.0.1");
  const testing::TestIdentity stranger = testing::MakeCertificate("127.0.0.1", "IP:127.0.0.1");
  const testing::ScratchDir dir;
  struct Case {
    std::string name;
    std::string pinned;  // the file, or "" for none
    std::chrono::milliseconds wait;
    bool answered;
  };
  const Case cases[] = {
      {"no pinned certificate: a self-signed one is accepted", "", 1min, true},
      {"the service's own certificate pinned", testing::WriteFile(dir / "own.crt", identity.certificate_pem), 1min,
       true},
      {"another certificate pinned", testing::WriteFile(dir / "other.crt", stranger.certificate_pem), 1200ms, false},
  };
  for (const Case& c : cases) {
    ServiceUnderProbe service(0, net::TlsIdentity{identity.certificate_pem, identity.key_pem});
    EXPECT_EQ(StackProbeHttpService(core::Context::Background(), service.Url("https"), c.wait, c.pinned), c.answered)
        << c.name;
    EXPECT_EQ(service.Requests(), c.answered ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace mivra::docker
