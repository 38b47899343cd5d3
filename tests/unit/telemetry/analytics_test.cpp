#include "telemetry/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "core/error.h"
#include "core/files.h"
#include "net/http_server.h"
#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"

namespace mivra::telemetry {
namespace {

using testing::MakeCa;
using testing::MakeCertificate;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::SilentListener;
using testing::TestIdentity;
using testing::WriteFile;

constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kDeviceId = "6f1c2a3e-8b4d-4c5e-9f60-718293a4b5c6";

// The seconds since 1970 now.
long long unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An analytics service on 127.0.0.1 over HTTPS, with a certificate of a test CA that SSL_CERT_FILE makes
// the only trusted root; the analytics settings point at it. Records every request it answers.
class AnalyticsServer {
 public:
  // `answer` is called for every request; by default it answers 200 at once.
  explicit AnalyticsServer(net::Handler answer = [](const net::ServerRequest&) { return net::ServerResponse{}; })
      : ca_(MakeCa()),
        roots_file_("SSL_CERT_FILE", WriteFile(dir_ / "ca.pem", ca_.certificate_pem)),
        roots_dir_("SSL_CERT_DIR", dir_ / "no-roots-here"),
        api_key_("MIVRA_ANALYTICS_API_KEY", kApiKey) {
    const TestIdentity leaf = MakeCertificate("analytics", "IP:127.0.0.1", &ca_);
    net::ServerOptions options;
    options.tls = net::TlsIdentity{leaf.certificate_pem, leaf.key_pem};
    auto started = net::HttpServer::Start(std::move(options),
                                          [this, answer = std::move(answer)](const net::ServerRequest& request) {
                                            {
                                              std::lock_guard lock(mutex_);
                                              requests_.push_back(request);
                                            }
                                            return answer(request);
                                          });
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
    url_.emplace("MIVRA_ANALYTICS_URL", "https://127.0.0.1:" + std::to_string(server_->Port()) + "/2/httpapi");
  }

  // The requests received so far.
  std::vector<net::ServerRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The body of the only request received.
  std::string OnlyBody() {
    const auto requests = Requests();
    if (requests.size() != 1) throw std::runtime_error(std::to_string(requests.size()) + " requests, not one");
    return requests.front().body;
  }

 private:
  ScratchDir dir_;
  TestIdentity ca_;
  ScopedEnv roots_file_;
  ScopedEnv roots_dir_;
  ScopedEnv api_key_;
  std::optional<ScopedEnv> url_;
  std::mutex mutex_;
  std::vector<net::ServerRequest> requests_;
  std::unique_ptr<net::HttpServer> server_;
};

class AnalyticsTest : public ::testing::Test {
 protected:
  // The analytics of a new run of the program on the test's files.
  [[nodiscard]] Analytics newRun() const {
    return Analytics(
        {.skip_marker = dir_ / "skip", .device_id = dir_ / "device_uuid", .os_release = dir_ / "os-release"});
  }

  ScratchDir dir_;
};

// `body` with its "time" value replaced by T, after checking it lies between `earliest` and now.
std::string withoutTime(const std::string& body, long long earliest) {
  std::smatch found;
  static const std::regex kTime(R"("time":(\d+),)");
  if (!std::regex_search(body, found, kTime)) return body;
  const long long time = std::stoll(found[1]);
  EXPECT_GE(time, earliest);
  EXPECT_LE(time, unixSeconds());
  return std::string(found.prefix()) + "\"time\":T," + std::string(found.suffix());
}

TEST_F(AnalyticsTest, BodyIsTheExactRequestOfOneEvent) {
  const std::string version = build::Version();
  struct Case {
    const char* name;
    std::unique_ptr<Event> event;
    std::optional<std::string> lang;
    std::optional<std::string> os_release;
    std::string expected;
  };
  Case cases[] = {
      {"an event with a hostname on a Debian host", std::make_unique<EventInstallationPurged>("mivra.example.com"),
       "en_US.UTF-8", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n",
       R"({"api_key":"0123456789abcdef0123456789abcdef","events":[{"app_version":")" + version +
           R"(","device_id":"6f1c2a3e-8b4d-4c5e-9f60-718293a4b5c6","event_properties":{"hostname":"mivra.example.com"},)"
           R"("event_type":"installer_installation_purged","language":"en_US.UTF-8","os_name":"debian",)"
           R"("os_version":"12","time":T,"user_id":"6f1c2a3e-8b4d-4c5e-9f60-718293a4b5c6-1"}]})"
           "\n"},
      {"an event without properties, LANG unset and no os-release", std::make_unique<EventWizardStart>(), std::nullopt,
       std::nullopt,
       R"({"api_key":"0123456789abcdef0123456789abcdef","events":[{"app_version":")" + version +
           R"(","device_id":"6f1c2a3e-8b4d-4c5e-9f60-718293a4b5c6","event_properties":null,)"
           R"("event_type":"installer_wizard_start","os_name":"unknown","os_version":"unknown","time":T,)"
           R"("user_id":"6f1c2a3e-8b4d-4c5e-9f60-718293a4b5c6-1"}]})"
           "\n"},
      {"an error with <, > and &, keys sorted, LANG empty",
       std::make_unique<EventInstallationFailed>("h.example.com", core::Error("bad <tag> & \"quote\"")), "",
       "ID=ubuntu\nVERSION_ID=\"20.04\"\n",
       R"({"api_key":"0123456789abcdef0123456789abcdef","events":[{"app_version":")" + version +
           R"(","device_id":"6f1c2a3e-8b4d-4c5e-9f60-718293a4b5c6",)"
           R"("event_properties":{"error":"bad \u003ctag\u003e \u0026 \"quote\"","hostname":"h.example.com"},)"
           R"("event_type":"installer_installation_failed","os_name":"ubuntu","os_version":"20.04","time":T,)"
           R"("user_id":"6f1c2a3e-8b4d-4c5e-9f60-718293a4b5c6-1"}]})"
           "\n"},
  };
  WriteFile(dir_ / "device_uuid", kDeviceId);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove(dir_ / "os-release");
    if (test.os_release) WriteFile(dir_ / "os-release", *test.os_release);
    const ScopedEnv lang("LANG", test.lang.value_or(""));
    if (!test.lang) ::unsetenv("LANG");  // restored by `lang`
    AnalyticsServer server;
    const long long before = unixSeconds();

    newRun().Send(*test.event);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/2/httpapi");
    EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].headers.Get("Accept"), "*/*");
    EXPECT_EQ(withoutTime(requests[0].body, before), test.expected);
  }
}

TEST_F(AnalyticsTest, SkipMarkerIsDecidedAtTheFirstEventOfARun) {
  AnalyticsServer server;
  WriteFile(dir_ / "skip", "");
  Analytics skipped = newRun();
  skipped.Send(EventWizardStart());
  std::filesystem::remove(dir_ / "skip");
  skipped.Send(EventWizardStart());
  EXPECT_TRUE(server.Requests().empty()) << "the marker was there at the first event";

  Analytics sending = newRun();
  sending.Send(EventWizardStart());
  WriteFile(dir_ / "skip", "");
  sending.Send(EventWizardDone("h.example.com"));
  EXPECT_EQ(server.Requests().size(), 2u) << "a marker made after the first event counts from the next run";
}

TEST_F(AnalyticsTest, EmptyApiKeyTurnsAnalyticsOff) {
  AnalyticsServer server;
  const ScopedEnv no_key("MIVRA_ANALYTICS_API_KEY", "");
  newRun().Send(EventWizardStart());
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(AnalyticsTest, FirstRunKeepsANewDeviceIdThatTheNextRunSends) {
  AnalyticsServer server;
  newRun().Send(EventWizardStart());
  newRun().Send(EventWizardStart());

  auto kept = core::ReadFile(dir_ / "device_uuid");
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_THAT(*kept, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "device_uuid").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_THAT(request.body, ::testing::HasSubstr("\"device_id\":\"" + *kept + "\""));
    EXPECT_THAT(request.body, ::testing::HasSubstr("\"user_id\":\"" + *kept + "-1\""));
  }
}

TEST_F(AnalyticsTest, PlantedDeviceIdFileIsNeitherFollowedNorTrusted) {
  const std::string path = dir_ / "device_uuid";
  const std::string target = WriteFile(dir_ / "target", "planted");
  for (const bool foreign_owner : {false, true}) {
    SCOPED_TRACE(foreign_owner ? "another user's file" : "a symbolic link");
    if (foreign_owner && ::geteuid() != 0) continue;  // only root can give a file away
    std::filesystem::remove(path);
    if (foreign_owner) {
      WriteFile(path, "planted");
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }

    const std::string id = GetDeviceID(path);

    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(core::ReadFile(path), "planted") << "the planted file was written through";
    EXPECT_EQ(core::ReadFile(target), "planted");
  }
}

TEST_F(AnalyticsTest, ServerThatNeverAnswersCostsAtMostTheRequestLimit) {
  std::latch release(1);
  AnalyticsServer stalled([&release](const net::ServerRequest&) {
    release.wait();
    return net::ServerResponse{};
  });
  SilentListener silent;  // completes the TCP connection but never the TLS handshake
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/2/httpapi";
  for (const std::optional<std::string>& url : {std::optional<std::string>(), std::optional(silent_url)}) {
    SCOPED_TRACE(url.value_or("a server that never answers the request"));
    std::optional<ScopedEnv> silent_address;
    if (url) silent_address.emplace("MIVRA_ANALYTICS_URL", *url);
    const auto start = std::chrono::steady_clock::now();

    newRun().Send(EventWizardStart());

    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  release.count_down();
}

}  // namespace
}  // namespace mivra::telemetry
