#include "docker/engine_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/go_format.h"
#include "net/http_server.h"
#include "support/scratch_dir.h"

namespace mivra::docker {
namespace {

using ::testing::ElementsAre;

TEST(ParseDockerHostTest, AcceptsUnixSocketsAndTcpAddresses) {
  struct Case {
    std::string value;
    EngineHost::Kind kind;
    std::string address;
  };
  const Case cases[] = {
      {"unix:///var/run/docker.sock", EngineHost::Kind::Unix, "/var/run/docker.sock"},
      {"unix:///tmp/mivra-docker-bench/docker.sock", EngineHost::Kind::Unix, "/tmp/mivra-docker-bench/docker.sock"},
      {"tcp://127.0.0.1:2375", EngineHost::Kind::Tcp, "127.0.0.1:2375"},
      {"tcp://localhost:2375/", EngineHost::Kind::Tcp, "localhost:2375"},
      {"tcp://[::1]:2376", EngineHost::Kind::Tcp, "[::1]:2376"},
  };
  for (const Case& c : cases) {
    auto host = ParseDockerHost(c.value);
    ASSERT_TRUE(host) << c.value << ": " << host.error().Message();
    EXPECT_EQ(host->kind, c.kind) << c.value;
    EXPECT_EQ(host->address, c.address) << c.value;
  }
}

TEST(ParseDockerHostTest, RefusesEverythingElseClearly) {
  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"/var/run/docker.sock",
       R"(invalid DOCKER_HOST "/var/run/docker.sock": expected unix:///<socket path> or tcp://<host>:<port>)"},
      {"unix://", R"(invalid DOCKER_HOST "unix://": no socket path)"},
      {"unix://docker.sock", R"(invalid DOCKER_HOST "unix://docker.sock": the socket path must be absolute)"},
      {"ssh://root@host",
       R"(invalid DOCKER_HOST "ssh://root@host": unsupported scheme "ssh": only unix:// and tcp:// are supported)"},
      {"npipe:////./pipe/docker_engine",
       R"(invalid DOCKER_HOST "npipe:////./pipe/docker_engine": unsupported scheme "npipe": only unix:// and tcp:// are supported)"},
      {"tcp://127.0.0.1", R"(invalid DOCKER_HOST "tcp://127.0.0.1": missing port)"},
      {"tcp://[::1]", R"(invalid DOCKER_HOST "tcp://[::1]": missing port)"},
      {"tcp://127.0.0.1:0", R"(invalid DOCKER_HOST "tcp://127.0.0.1:0": invalid port "0")"},
      {"tcp://127.0.0.1:65536", R"(invalid DOCKER_HOST "tcp://127.0.0.1:65536": invalid port "65536")"},
      {"tcp://127.0.0.1:23x", R"(invalid DOCKER_HOST "tcp://127.0.0.1:23x": invalid port "23x")"},
      {"tcp://:2375", R"(invalid DOCKER_HOST "tcp://:2375": invalid host)"},
      {"tcp://evil/path?:2375", R"(invalid DOCKER_HOST "tcp://evil/path?:2375": invalid host)"},
  };
  for (const Case& c : cases) {
    auto host = ParseDockerHost(c.value);
    ASSERT_FALSE(host) << c.value;
    EXPECT_EQ(host.error().Message(), c.error);
  }
}

TEST(ChooseApiVersionTest, TakesTheLowerVersionNeverBelowTheEnginesMinimum) {
  struct Case {
    EngineApiVersions engine;
    std::string chosen;
  };
  const Case cases[] = {
      {{"1.41", "1.12"}, "1.41"},  // dockerd 20.10
      {{"1.52", "1.44"}, "1.47"},  // dockerd 29
      {{"1.47", ""}, "1.47"},     {{"2.0", ""}, "1.47"},  {{"1.40", ""}, "1.40"},  {{"1.9", ""}, "1.9"},
      {{"1.60", "1.50"}, "1.50"},  // an engine that no longer speaks our newest
      {{"", ""}, "1.24"},         {{"", "1.44"}, "1.44"}, {{"abc", ""}, "1.24"},   {{"1.", ""}, "1.24"},
      {{"1.4x", ""}, "1.24"},     {{"+1.2", ""}, "1.24"}, {{"1.41", "x"}, "1.41"}, {{"1.41", "+1.50"}, "1.41"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseApiVersion(c.engine), c.chosen) << c.engine.newest << " minimum " << c.engine.minimum;
  }
}

TEST(QueryTest, EscapesNamesAndValuesAndEncodesFiltersAsTheEngineExpects) {
  const Filters filters = {{"label", {"com.docker.stack.namespace=t x"}}, {"status", {"running", "exited"}}};
  EXPECT_EQ(EncodeFilters(filters),
            R"({"label":{"com.docker.stack.namespace=t x":true},"status":{"exited":true,"running":true}})");
  Query query;
  query.SetBool("all", true).Set("fromImage", "127.0.0.1:5000/nxt/api").Set("a&b", "c=d/e?f#g").SetFilters(filters);
  EXPECT_EQ(query.Encode(),
            "all=1&fromImage=127.0.0.1%3A5000%2Fnxt%2Fapi&a%26b=c%3Dd%2Fe%3Ff%23g&filters=%7B%22label%22%3A%7B%22com."
            "docker.stack.namespace%3Dt%20x%22%3Atrue%7D%2C%22status%22%3A%7B%22exited%22%3Atrue%2C%22running%22%3A"
            "true%7D%7D");
  EXPECT_EQ(Query().SetFilters({}).Encode(), "");
}

TEST(PathSegmentTest, EscapesNamesAndRefusesThoseThatLeaveTheirSegment) {
  EXPECT_EQ(PathSegment("t-engine_api.1.x"), "t-engine_api.1.x");
  EXPECT_EQ(PathSegment("a b?c#d%"), "a%20b%3Fc%23d%25");
  EXPECT_EQ(PathSegment("127.0.0.1:5000/nxt/api:1.0.0", true), "127.0.0.1%3A5000/nxt/api%3A1.0.0");
  for (const char* name : {"", ".", "..", "a/b", "../images/x", "/x"}) {
    auto segment = PathSegment(name);
    ASSERT_FALSE(segment) << name;
    EXPECT_EQ(segment.error().Message(), core::Sprintf("invalid name %q for a request path", name));
  }
  for (const char* reference : {"", "a//b", "nxt/../x", "./x", "x/", "/x"})
    EXPECT_FALSE(PathSegment(reference, true)) << reference;
}

TEST(EngineErrorTest, CarriesTheEnginesMessageAndTheStatus) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {404, "application/json",
       R"({"message":"No such container: x"})"
       "\n",
       "Error response from daemon: No such container: x"},
      {503, "application/json", R"({"message":"This node is not part of a swarm\n"})",
       "Error response from daemon: This node is not part of a swarm"},
      {500, "text/plain; charset=utf-8", "page not found\n", "Error response from daemon: page not found"},
      {400, "application/json", "{broken", "Error response from daemon: {broken"},
      {404, "", "",
       "request returned status 404 for API route and version http://docker/v1.41/x, check if the server supports "
       "the requested API version"},
  };
  for (const Case& c : cases) {
    const core::Error error = EngineError(c.status, c.content_type, c.body, "http://docker/v1.41/x");
    EXPECT_EQ(error.Message(), c.message);
    EXPECT_EQ(error.HttpStatus(), c.status);
  }
}

// Runs the client against an in-test engine on loopback that records every request target.
class FakeEngineTest : public ::testing::Test {
 protected:
  // Starts an engine at a new address; /_ping answers with `ping_version` in API-Version (none when
  // empty), /version names no minimum.
  void start(std::string ping_version) {
    auto server = net::HttpServer::Start({}, [this, ping_version](const net::ServerRequest& request) {
      std::lock_guard lock(mutex_);
      targets_.push_back(request.method + " " + request.target);
      if (request.target == "/_ping") {
        net::ServerResponse answer{.status = 200, .headers = {}, .body = "OK"};
        if (!ping_version.empty()) answer.headers.Set("API-Version", ping_version);
        return answer;
      }
      if (request.target.find("/containers/gone") != std::string::npos) {
        return net::ServerResponse{.status = 404,
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = R"({"message":"No such container: gone"})"};
      }
      return net::ServerResponse{
          .status = 200,
          .headers = {{"Content-Type", "application/json"}},
          .body = R"([{"Id":"c1","Names":["/t_api.1.x"],"State":"running","Labels":{"a":"b"},"Ports":[]}])"};
    });
    ASSERT_TRUE(server) << server.error().Message();
    // Every engine stays up to the end of the test, so that no two share a port and a negotiated version.
    servers_.push_back(std::move(*server));
  }

  EngineClient client() const { return EngineClient(EngineHost{EngineHost::Kind::Tcp, address()}); }
  std::string address() const { return "127.0.0.1:" + std::to_string(servers_.back()->Port()); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  core::Context context_ = core::Context::Background().WithTimeout(std::chrono::seconds(10));
  std::vector<std::unique_ptr<net::HttpServer>> servers_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

TEST_F(FakeEngineTest, NegotiatesOnceThenPrefixesEveryPath) {
  const std::pair<std::string, std::string> cases[] = {{"1.38", "/v1.38"}, {"1.43", "/v1.43"}, {"", "/v1.24"}};
  for (const auto& [engine, prefix] : cases) {
    start(engine);
    EngineClient engine_client = client();
    auto containers = engine_client.ContainerList(context_, {{"label", {"a=b"}}}, true);
    ASSERT_TRUE(containers) << containers.error().Message();
    ASSERT_EQ(containers->size(), 1u);
    EXPECT_EQ((*containers)[0].Id, "c1");
    EXPECT_THAT((*containers)[0].Names, ElementsAre("/t_api.1.x"));
    EXPECT_EQ((*containers)[0].State, "running");
    EXPECT_EQ((*containers)[0].Labels.at("a"), "b");
    ASSERT_TRUE(engine_client.ContainerKill(context_, "c1", "SIGKILL"));
    EXPECT_THAT(
        targets(),
        ElementsAre("GET /_ping", "GET /version",
                    "GET " + prefix + "/containers/json?all=1&filters=%7B%22label%22%3A%7B%22a%3Db%22%3Atrue%7D%7D",
                    "POST " + prefix + "/containers/c1/kill?signal=SIGKILL"))
        << "engine " << engine;
    targets_.clear();
  }
}

TEST_F(FakeEngineTest, TurnsEngineErrorsIntoErrorsForBufferedAndStreamedAnswers) {
  start("1.41");
  EngineClient engine_client = client();
  auto removed = engine_client.ContainerRemove(context_, "gone", {.RemoveVolumes = true, .Force = true});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "Error response from daemon: No such container: gone");
  EXPECT_EQ(removed.error().HttpStatus(), 404);
  auto logs = engine_client.ContainerLogs(context_, "gone", {});
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Message(), "Error response from daemon: No such container: gone");
  EXPECT_THAT(targets(), ElementsAre("GET /_ping", "GET /version", "DELETE /v1.41/containers/gone?v=1&force=1",
                                     "GET /v1.41/containers/gone/logs?stdout=1&stderr=1"));
}

TEST(EngineClientTest, ReadsTheStandardEnvironment) {
  ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  ::setenv("DOCKER_API_VERSION", "1.40", 1);
  auto fixed = EngineClient::FromEnvironment();
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(fixed->ApiVersion(core::Context::Background()), "1.40");

  // Without a fixed version and without an engine, the requests fall back to the oldest version.
  ::unsetenv("DOCKER_API_VERSION");
  auto negotiating = EngineClient::FromEnvironment();
  ASSERT_TRUE(negotiating);
  EXPECT_EQ(negotiating->ApiVersion(core::Context::Background()), "1.24");
  auto listed = negotiating->ContainerList(core::Context::Background(), {}, true);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().Message(), ::testing::HasSubstr("dial unix /nonexistent/docker.sock"));

  ::setenv("DOCKER_API_VERSION", "1.40/../../x", 1);
  auto invalid_version = EngineClient::FromEnvironment();
  ASSERT_FALSE(invalid_version);
  EXPECT_EQ(invalid_version.error().Message(), R"(invalid DOCKER_API_VERSION "1.40/../../x")");
  ::unsetenv("DOCKER_API_VERSION");

  ::setenv("DOCKER_HOST", "fd://", 1);
  EXPECT_FALSE(EngineClient::FromEnvironment());

  // This client speaks plain HTTP: an engine that wants TLS is refused rather than spoken to in the clear.
  ::setenv("DOCKER_TLS_VERIFY", "1", 1);
  ::setenv("DOCKER_HOST", "tcp://127.0.0.1:2376", 1);
  auto tls = EngineClient::FromEnvironment();
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(),
            R"(DOCKER_TLS_VERIFY is set, but TLS to the engine at "tcp://127.0.0.1:2376" is not supported: )"
            "use the engine's unix socket");
  ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  EXPECT_TRUE(EngineClient::FromEnvironment());
  ::unsetenv("DOCKER_TLS_VERIFY");
  ::unsetenv("DOCKER_HOST");
}

// An engine of the current kind on a unix socket: API 1.52 at most, 1.44 at least. Older versions are
// refused as the engine refuses them; every request line is recorded.
class CurrentEngine {
 public:
  explicit CurrentEngine(std::filesystem::path socket) : path_(std::move(socket)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
      return;
    }
    serving_ = std::jthread([this] { serve(); });
  }
  ~CurrentEngine() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
    serving_ = {};
    ::close(listener_);
  }
  CurrentEngine(const CurrentEngine&) = delete;
  CurrentEngine& operator=(const CurrentEngine&) = delete;

  [[nodiscard]] EngineHost Host() const { return EngineHost{EngineHost::Kind::Unix, path_.string()}; }
  [[nodiscard]] std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (int connection; (connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::string head;
      char buffer[4096];
      for (ssize_t received;
           head.find("\r\n\r\n") == std::string::npos && (received = ::read(connection, buffer, sizeof buffer)) > 0;) {
        head.append(buffer, static_cast<std::size_t>(received));
      }
      const std::string line = head.substr(0, head.find(" HTTP/"));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      const std::string answer = respond(line.substr(line.find(' ') + 1));
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t written = ::write(connection, answer.data() + sent, answer.size() - sent);
        if (written <= 0) break;
        sent += static_cast<std::size_t>(written);
      }
      ::close(connection);
    }
  }

  static std::string respond(const std::string& target) {
    auto reply = [](std::string status, std::string headers, std::string body) {
      return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    };
    const std::string json = "Content-Type: application/json\r\n";
    if (target == "/_ping") return reply("200 OK", "API-Version: 1.52\r\n", "OK");
    if (target == "/version") return reply("200 OK", json, R"({"ApiVersion":"1.52","MinAPIVersion":"1.44"})");
    const std::string version = target.substr(2, target.find('/', 1) - 2);
    if (!target.starts_with("/v1.") || std::stoi(version.substr(2)) < 44) {
      return reply(
          "400 Bad Request", json,
          R"({"message":"client version )" + version +
              R"( is too old. Minimum supported API version is 1.44, please upgrade your client to a newer version"})");
    }
    if (target.find("/containers/json") != std::string::npos) {
      return reply("200 OK", json, R"([{"Id":"c1","Names":["/t_api.1.x"],"State":"running"}])");
    }
    return reply("204 No Content", "", "");
  }

  std::filesystem::path path_;
  int listener_ = -1;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread serving_;
};

TEST(CurrentEngineTest, NegotiatesOncePerAddressAndSpeaksAVersionTheEngineAccepts) {
  const testing::ScratchDir dir;
  CurrentEngine engine(dir / "docker.sock");
  const core::Context context = core::Context::Background().WithTimeout(std::chrono::seconds(30));

  EngineClient first(engine.Host());
  auto listed = first.ContainerList(context, {}, true);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Id, "c1");
  // Each operation makes its own client, as every polling tick does: none asks the engine again.
  for (int tick = 0; tick < 3; ++tick) {
    EngineClient later(engine.Host());
    ASSERT_TRUE(later.ContainerKill(context, "c1", "SIGKILL"));
  }
  EXPECT_THAT(engine.Requests(), ElementsAre("GET /_ping", "GET /version", "GET /v1.47/containers/json?all=1",
                                             "POST /v1.47/containers/c1/kill?signal=SIGKILL",
                                             "POST /v1.47/containers/c1/kill?signal=SIGKILL",
                                             "POST /v1.47/containers/c1/kill?signal=SIGKILL"));
}

}  // namespace
}  // namespace mivra::docker
