// The installation's finishing phase against the bench's api console in a stack named "mivra", a local
// HTTP server in the API's place and a loopback socket in the broker's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/unique_fd.h"
#include "install/installer.h"
#include "net/http_server.h"
#include "support/docker_bench.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"
#include "telemetry/analytics.h"
#include "unit/net/net_test_support.h"

namespace mivra::install {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAdmin = "admin@panel.test";

// A TCP socket on a free loopback port that accepts connections, or refuses them once closed.
class LoopbackPort {
 public:
  LoopbackPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(socket_.Get(), generic, length), 0);
    EXPECT_EQ(::listen(socket_.Get(), 16), 0);
    EXPECT_EQ(::getsockname(socket_.Get(), generic, &length), 0);
    port_ = ntohs(address.sin_port);
  }
  // The port.
  [[nodiscard]] int Port() const { return port_; }
  // Stops listening: connections to the port are refused from now on.
  void Close() { socket_ = core::UniqueFd(); }

 private:
  core::UniqueFd socket_;
  int port_ = 0;
};

class FinishTest : public testing::DockerBenchLogTest {
 protected:
  void SetUp() override {
    DockerBenchLogTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The login banner is in place already, so the phase leaves the machine's own files alone.
    std::ofstream(home_ / ".mivra_banner") << "banner\n";
    had_device_id_ = std::filesystem::exists(telemetry::kDeviceIdFile);
    auto started = net::HttpServer::Start({}, [](const net::ServerRequest& request) {
      return net::ServerResponse{.status = request.target == "/meta" ? 200 : 404};
    });
    ASSERT_TRUE(started) << started.error().Message();
    api_ = std::move(*started);
  }
  void TearDown() override {
    if (!had_device_id_) std::filesystem::remove(telemetry::kDeviceIdFile);
    DockerBenchLogTest::TearDown();
  }

  // An installer of `admins` whose API answers on `api_port` and whose broker listens on `broker_port`,
  // with short waits, reporting in JSON.
  static Installer installer(const std::vector<std::string>& admins, int api_port, int broker_port) {
    Installer installer;
    for (const std::string& email : admins) installer.Conf.Admins.push_back(config::User{"", email, ""});
    installer.Conf.Web.HttpScheme = "http";
    installer.Conf.Web.UiPortHttps = api_port;
    installer.Conf.App.Host = "127.0.0.1";
    installer.Conf.Ampq.AmpqPort = broker_port;
    installer.Conf.Docker.ServiceNameApi = "mivra_api";
    installer.OutputFormat = "json";
    installer.Waits.api_start = 20s;
    installer.Waits.broker_limit = 2s;
    installer.Waits.broker_interval = 200ms;
    installer.Waits.console_interval = 200ms;
    return installer;
  }
  // Runs the finishing phase and returns the report it printed.
  static nlohmann::json finished(Installer& installer) {
    ::testing::internal::CaptureStdout();
    installer.installationFinished();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(printed.ends_with("}\n")) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one JSON line and nothing else: " << printed;
    return nlohmann::json::parse(printed, nullptr, false);
  }

  testing::ScratchDir home_dir_;
  std::filesystem::path home_ = home_dir_.Path();
  testing::ScopedEnv home_env_{"HOME", home_dir_.Path()};
  bool had_device_id_ = true;
  std::unique_ptr<net::HttpServer> api_;
};

TEST_F(FinishTest, ReportsTheAdministratorsAndEveryIssue) {
  testing::BenchStack stack("mivra");
  const std::string api = stack.Start("api", testing::BenchImage("api", "1.0.0"));
  ASSERT_FALSE(api.empty());
  LoopbackPort broker;

  // Everything answers: the administrator's password and login link come from the console.
  Installer answered = installer({kAdmin}, api_->Port(), broker.Port());
  const nlohmann::json success = finished(answered);
  const std::string app_url = "http://127.0.0.1:" + std::to_string(api_->Port()) + "/admin";
  EXPECT_EQ(success,
            nlohmann::json::parse(R"({"app_url":")" + app_url + R"(","admins":{")" + kAdmin + R"(":{"auth_link":")" +
                                  testing::ConsoleLoginLink(kAdmin) + R"(","email":")" + kAdmin +
                                  R"(","password":"Bench-Passw0rd"}},)"
                                  R"("success":true})"));
  const std::string state = std::string(testing::kConsoleStateDir) + "/";
  EXPECT_EQ(testing::BenchDocker({"exec", api, "cat", state + "uuid"}).std_out, telemetry::DeviceID() + "\n");
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("Wait 20s for all services to start..."));
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr(testing::kConsolePassword)));
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr(testing::ConsoleLoginLink(kAdmin))));

  // Neither the API nor the broker answers: both become issues, in the order of the steps.
  const int closed_api = api_->Port();
  api_.reset();
  broker.Close();
  Installer unanswered = installer({kAdmin}, closed_api, broker.Port());
  unanswered.Waits.api_start = 1s;
  const nlohmann::json failure = finished(unanswered);
  const std::string broker_address = "127.0.0.1:" + std::to_string(broker.Port());
  EXPECT_EQ(failure["issues"], nlohmann::json({"The API service was not started.",
                                               "failed to wait connection to RabbitMQ " + broker_address +
                                                   ": dial tcp " + broker_address + ": connect: connection refused"}));
  EXPECT_EQ(failure["success"], false);
  EXPECT_EQ(failure["admins"][kAdmin]["password"], testing::kConsolePassword);

  // The console refuses the second administrator until the phase's context ends; the first stays.
  LoopbackPort open_broker;
  Installer refused = installer({kAdmin, "bench-no-at"}, closed_api, open_broker.Port());
  refused.Waits.api_start = 1s;
  refused.Host.context = core::Context::Background().WithTimeout(10s);
  const nlohmann::json partial = finished(refused);
  EXPECT_EQ(partial["admins"].size(), 1u);
  EXPECT_EQ(partial["admins"][kAdmin]["auth_link"], testing::ConsoleLoginLink(kAdmin));
  ASSERT_GE(partial["issues"].size(), 2u);
  EXPECT_THAT(partial["issues"][1].get<std::string>(),
              StartsWith(R"(failed to create admin "bench-no-at": failed to exec command: )"));
  EXPECT_EQ(partial["success"], false);
}

}  // namespace
}  // namespace mivra::install
