// Pulls, existence tests, tags and removal against the bench: the engine of DOCKER_HOST and the
// registry on 127.0.0.1:5000; registries with scripted faults and the registry token service run in the test.
#include "docker/images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "net/http_server.h"
#include "support/docker_bench.h"
#include "support/pseudo_terminal.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"
#include "unit/net/net_test_support.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRegistry(testing::kBenchRegistry);
const std::string kBusybox(testing::kBenchBusyboxImage);
constexpr const char* kKeyId = "AKIDTESTKEY000000000";
constexpr const char* kSecret = "tEsTsEcReT/k7MDENG+bPxRfiCYEXAMPLEKEY0000";
constexpr const char* kRegistryPassword = "pa55word-from-the-token";

// A loopback port on which nothing listens.
std::uint16_t closedPort() {
  const testing::SilentListener listener;
  return listener.Port();
}

// The registry token service: counts its requests and answers with a token for "AWS:<password>".
class TokenService {
 public:
  TokenService() {
    const std::string body = R"({"authorizationData":[{"authorizationToken":")" +
                             core::Base64Encode(std::string("AWS:") + kRegistryPassword) + R"("}]})";
    auto started = net::HttpServer::Start({}, [this, body](const net::ServerRequest& request) {
      std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
      return net::ServerResponse{200, {{"Content-Type", "application/x-amz-json-1.1"}}, body};
    });
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
  }
  // The request targets so far: the region, as the endpoint setting puts it into the path.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  [[nodiscard]] std::string Endpoint() const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/{region}";
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::unique_ptr<net::HttpServer> server_;
};

// A registry on loopback with one fault: it asks for basic credentials and knows no manifest, or it
// serves a manifest whose blobs are lost.
class FaultyRegistry {
 public:
  enum class Fault { NoManifest, LostBlobs };

  explicit FaultyRegistry(Fault fault) {
    auto started = net::HttpServer::Start({}, [this, fault](const net::ServerRequest& request) {
      std::lock_guard lock(mutex_);
      const std::string authorization = request.headers.Get("Authorization").value_or("");
      if (!authorization.empty()) authorizations_.push_back(authorization);
      if (fault == Fault::NoManifest && authorization.empty()) {
        return net::ServerResponse{401, {{"WWW-Authenticate", R"(Basic realm="t-images")"}}, error("UNAUTHORIZED")};
      }
      if (request.target == "/v2/") return net::ServerResponse{200, {{"Content-Type", "application/json"}}, "{}"};
      if (request.target.find("/manifests/") != std::string::npos && fault == Fault::LostBlobs) {
        return net::ServerResponse{200, {{"Content-Type", kManifestType}}, manifest()};
      }
      return net::ServerResponse{
          404, {}, error(request.target.find("/blobs/") != std::string::npos ? "BLOB_UNKNOWN" : "MANIFEST_UNKNOWN")};
    });
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
  }
  // "127.0.0.1:<port>".
  [[nodiscard]] std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  // Every Authorization field received.
  std::vector<std::string> Authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  static constexpr const char* kManifestType = "application/vnd.docker.distribution.manifest.v2+json";

  static std::string error(const std::string& code) {
    return R"({"errors":[{"code":")" + code + R"(","message":"blob unknown to registry","detail":{}}]})";
  }
  static std::string manifest() {
    const std::string digest = "sha256:" + std::string(64, 'a');
    return std::string(R"({"schemaVersion":2,"mediaType":")") + kManifestType +
           R"(","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":100,"digest":")" +
           digest +
           R"("},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":100,"digest":")" +
           digest + R"("}]})";
  }

  std::mutex mutex_;
  std::vector<std::string> authorizations_;
  std::unique_ptr<net::HttpServer> server_;
};

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ImagesTest : public testing::DockerBenchTest {
 protected:
  void SetUp() override {
    DockerBenchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing::ClearTestLog();
  }
  void TearDown() override {
    for (const std::string& name : made_) testing::BenchDocker({"rmi", name});
  }

  // Runs the docker command `args`; a failure is reported to the test.
  static void docker(const std::vector<std::string>& args) {
    const core::CapturedRun run = testing::BenchDocker(args);
    if (run.error)
      ADD_FAILURE() << ::testing::PrintToString(args) << ": " << run.error->Message() << ": " << run.std_err;
  }
  // Pushes the busybox image to the registry as `name` and drops the local name, so that a pull fetches it.
  std::string pushed(const std::string& repository) {
    const std::string name = kRegistry + "/" + repository;
    made_.push_back(name);
    docker({"tag", kBusybox, name});
    if (!HasFailure()) docker({"push", name});
    if (!HasFailure()) docker({"rmi", name});
    return name;
  }
  // Gives the busybox image the further name `name` for this test.
  void tagged(const std::string& name) {
    made_.push_back(name);
    docker({"tag", kBusybox, name});
  }
  static bool present(const std::string& name) {
    auto exists = ImageExist({name});
    EXPECT_TRUE(exists) << exists.error().Message();
    return exists.value_or(false);
  }

  core::Context context_ = core::Context::Background().WithTimeout(5min);
  std::vector<std::string> made_;
};

TEST_F(ImagesTest, PullsFromTheRegistryWithoutAskingForAToken) {
  TokenService tokens;
  const testing::ScopedEnv endpoint("MIVRA_REGISTRY_TOKEN_ENDPOINT", tokens.Endpoint());
  const std::string name = pushed("t-images/busybox:plain");
  ASSERT_FALSE(present(name));

  auto pulled = PullImage(context_, name);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_TRUE(present(name));
  EXPECT_THAT(tokens.Targets(), ElementsAre());
  EXPECT_THAT(testing::TestLogContents(), AllOf(HasSubstr("docker pull " + name), HasSubstr("image pulled " + name)));
}

TEST_F(ImagesTest, APullOnATerminalEndsItsStatusLineWithAllLayersDone) {
  const std::string name = pushed("t-images/busybox:shown");
  testing::PseudoTerminal terminal;
  const testing::ScratchDir scratch;
  auto log = logger::Logger::Open(scratch / "log", terminal.Terminal());
  ASSERT_TRUE(log) << log.error().Message();
  logger::SetStatusLines(true);
  core::Result<void> pulled;
  {
    // The terminal is read while the pull draws, so that a full terminal never holds the pull up.
    std::jthread pull([&] { pulled = PullImage(context_, name, {.log = log->get()}); });
    const std::string shown = terminal.ShownUntil("\n");
    std::smatch last;
    EXPECT_TRUE(std::regex_search(
        shown, last, std::regex("pulling ([^:]+:[^:]+:[^:]+): ([0-9]+)/\\2 layers, [0-9.]+ MB\x1b\\[K\n$")))
        << ::testing::PrintToString(shown);
    EXPECT_EQ(last.size() > 1 ? last[1].str() : "", name);
  }
  logger::SetStatusLines(false);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_TRUE(present(name));
}

TEST_F(ImagesTest, ParallelPullsTakeTurnsOnTheStatusLine) {
  const std::vector<std::string> names = {pushed("t-images/busybox:turn-1"), pushed("t-images/busybox:turn-2"),
                                          pushed("t-images/busybox:turn-3")};
  testing::PseudoTerminal terminal;
  const testing::ScratchDir scratch;
  auto log = logger::Logger::Open(scratch / "log", terminal.Terminal());
  ASSERT_TRUE(log) << log.error().Message();
  const std::string kDone = "pulls done";
  logger::SetStatusLines(true);
  core::Result<void> pulled;
  std::string shown;
  {
    std::jthread pulls([&] {
      pulled = PullImages(context_, names, {.log = log->get()});
      (*log)->Println(kDone);
    });
    shown = terminal.ShownUntil(kDone);
  }
  logger::SetStatusLines(false);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  // Every row holds the drawings of one pull alone: no pull writes into another's row.
  const std::regex row(R"(pulling ([^ ]+): [0-9]+/[0-9]+ layers, [0-9.]+ MB\x1b\[K)"
                       R"((pulling \1: [0-9]+/[0-9]+ layers, [0-9.]+ MB\x1b\[K)*)");
  std::istringstream rows(shown.substr(0, shown.find(kDone)));
  int count = 0;
  for (std::string text; std::getline(rows, text); ++count) {
    EXPECT_TRUE(std::regex_match(text, row)) << ::testing::PrintToString(text);
  }
  EXPECT_GE(count, 1);
}

TEST_F(ImagesTest, CloudRegistryReferencesPullWithOneCachedToken) {
  TokenService tokens;
  const testing::ScopedEnv endpoint("MIVRA_REGISTRY_TOKEN_ENDPOINT", tokens.Endpoint());
  const testing::ScopedEnv key_id("MIVRA_REGISTRY_ACCESS_KEY_ID", kKeyId);
  const testing::ScopedEnv secret("MIVRA_REGISTRY_SECRET_ACCESS_KEY", kSecret);
  const std::string first = pushed("t-images/amazon/us-west-2/busybox:first");
  const std::string second = pushed("t-images/amazon/us-west-2/busybox:second");

  ASSERT_TRUE(PullImage(context_, first).has_value());
  ASSERT_TRUE(PullImage(context_, second).has_value());
  EXPECT_TRUE(present(first));
  EXPECT_TRUE(present(second));
  EXPECT_THAT(tokens.Targets(), ElementsAre("/us-west-2")) << "one token for both pulls, of the named region";
  const std::string log = testing::TestLogContents();
  for (const std::string& secret_text : {std::string(kSecret), std::string(kRegistryPassword),
                                         core::Base64Encode(std::string("AWS:") + kRegistryPassword)}) {
    EXPECT_THAT(log, Not(HasSubstr(secret_text)));
  }
}

TEST_F(ImagesTest, TheRegistryReceivesTheTokensCredentials) {
  TokenService tokens;
  FaultyRegistry registry(FaultyRegistry::Fault::NoManifest);
  const testing::ScopedEnv endpoint("MIVRA_REGISTRY_TOKEN_ENDPOINT", tokens.Endpoint());
  const testing::ScopedEnv key_id("MIVRA_REGISTRY_ACCESS_KEY_ID", kKeyId);
  const testing::ScopedEnv secret("MIVRA_REGISTRY_SECRET_ACCESS_KEY", kSecret);
  const std::string name = registry.Host() + "/amazon-eu-west-1/api:1.0.0";

  auto pulled = PullImage(context_, name);
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().Message(),
              AllOf(StartsWith("failed to pull \"" + name + "\": Error response from daemon: "),
                    HasSubstr("manifest unknown")));
  const std::string basic = "Basic " + core::Base64Encode(std::string("AWS:") + kRegistryPassword);
  EXPECT_THAT(registry.Authorizations(), ::testing::Contains(basic));
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr(kRegistryPassword)));
}

TEST_F(ImagesTest, FailedPullsAreTriedThreeTimes) {
  pushed("t-images/busybox:known");
  const std::string unknown_tag = kRegistry + "/t-images/busybox:unknown";
  const std::string unreachable = "127.0.0.1:" + std::to_string(closedPort()) + "/t-images/busybox:1.0.0";
  struct Case {
    std::string reference;
    std::string cause;
  };
  for (const Case& c : {Case{unknown_tag, "manifest unknown"}, Case{unreachable, "connection refused"}}) {
    testing::ClearTestLog();
    auto pulled = PullImage(context_, c.reference);
    ASSERT_FALSE(pulled) << c.reference;
    EXPECT_THAT(
        pulled.error().Message(),
        AllOf(StartsWith("failed to pull \"" + c.reference + "\": Error response from daemon: "), HasSubstr(c.cause)));
    const std::string log = testing::TestLogContents();
    EXPECT_EQ(countOf(log, "docker pull " + c.reference), 3u) << log;
    EXPECT_EQ(countOf(log, "failed to pull \"" + c.reference + "\""), 3u) << log;
  }
}

TEST_F(ImagesTest, AnErrorInTheProgressStreamEndsThePullAtOnce) {
  FaultyRegistry registry(FaultyRegistry::Fault::LostBlobs);
  const std::string name = registry.Host() + "/t-images/lost:1.0.0";
  auto pulled = PullImage(context_, name);
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().Message(), StartsWith("failed to load \"" + name + "\": "));
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("wait image pull")));
}

TEST_F(ImagesTest, PullImagesReportsEveryFailureInOneMessage) {
  const std::string good = pushed("t-images/busybox:parallel");
  const std::string missing_one = kRegistry + "/t-images/busybox:missing-one";
  const std::string missing_two = kRegistry + "/t-images/busybox:missing-two";

  auto pulled = PullImages(context_, {missing_one, good, missing_two});
  ASSERT_FALSE(pulled);
  const std::string& message = pulled.error().Message();
  EXPECT_THAT(message, AllOf(StartsWith("failed to pull images: [failed to pull \""),
                             HasSubstr("failed to pull \"" + missing_one + "\": Error response from daemon: "),
                             HasSubstr("failed to pull \"" + missing_two + "\": Error response from daemon: ")));
  EXPECT_THAT(message, Not(HasSubstr(good)));
  EXPECT_TRUE(present(good));

  ASSERT_TRUE(PullImages(context_, {good}).has_value());
  EXPECT_TRUE(PullImages(context_, {}).has_value());
}

TEST_F(ImagesTest, ImagePullWaitLooksOnEachTickUntilItsTimeOut) {
  const std::string missing = "localhost/t-images/never:1.0.0";
  auto waited = ImagePullWait(context_, 300ms, missing, 100ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "failed to wait image \"" + missing + "\" pulling in 300ms");
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("wait image pull: " + missing));

  EXPECT_TRUE(ImagePullWait(context_, 1min, kBusybox, 50ms).has_value());
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("image pulled " + kBusybox));
}

TEST_F(ImagesTest, ImageExistMatchesEveryReferenceAndThePublicRegistryForms) {
  tagged("t-images-official:5.0");
  tagged("t-images/user:5.0");
  struct Case {
    std::vector<std::string> references;
    bool exist;
  };
  const Case cases[] = {
      {{}, true},
      {{kBusybox}, true},
      {{"docker.io/library/t-images-official:5.0", "docker.io/t-images/user:5.0", "t-images-official:5.0"}, true},
      {{kBusybox, "localhost/t-images/absent:1.0.0"}, false},
      {{"docker.io/library/user:5.0"}, false},
  };
  for (const Case& c : cases) {
    auto exists = ImageExist(c.references);
    ASSERT_TRUE(exists) << exists.error().Message();
    EXPECT_EQ(*exists, c.exist) << ::testing::PrintToString(c.references);
  }
}

TEST_F(ImagesTest, TagsAndRemovesImages) {
  const std::string name = "localhost/t-images/tagged:1.0.0";
  made_.push_back(name);
  ASSERT_TRUE(TagImage(kBusybox, name).has_value());
  EXPECT_TRUE(present(name));

  auto images = GetImages();
  ASSERT_TRUE(images) << images.error().Message();
  const auto image = std::ranges::find_if(
      *images, [&name](const ImageSummary& i) { return std::ranges::find(i.RepoTags, name) != i.RepoTags.end(); });
  ASSERT_NE(image, images->end());
  EXPECT_THAT(image->Id, StartsWith("sha256:"));

  ASSERT_TRUE(RemoveImage(name).has_value());
  EXPECT_FALSE(present(name));
  EXPECT_TRUE(present(kBusybox)) << "only the tag is removed";
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("docker image rm " + name));

  testing::ClearTestLog();
  EXPECT_TRUE(RemoveImage(name).has_value()) << "an absent image is no error";
  EXPECT_TRUE(RemoveImage("sha256:" + std::string(64, '0')).has_value());
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("docker image rm")));
}

TEST_F(ImagesTest, TaggingFailures) {
  auto absent = TagImage("localhost/t-images/absent:1.0.0", "localhost/t-images/new:1.0.0");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(),
            R"(failed to find "localhost/t-images/absent:1.0.0" to tag to "localhost/t-images/new:1.0.0")");

  const std::string digest = "localhost/t-images/new@sha256:" + std::string(64, 'a');
  auto with_digest = TagImage(kBusybox, digest);
  ASSERT_FALSE(with_digest);
  EXPECT_EQ(with_digest.error().Message(), "failed to tag \"" + kBusybox + "\" to \"" + digest +
                                               "\": refusing to create a tag with a digest reference");

  auto invalid = TagImage(kBusybox, "localhost/T-Images/new:1.0.0");
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().Message(),
              StartsWith("failed to tag \"" + kBusybox +
                         "\" to \"localhost/T-Images/new:1.0.0\": Error response from daemon: "));
}

}  // namespace
}  // namespace mivra::docker
