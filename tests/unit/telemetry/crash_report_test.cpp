#include "telemetry/crash_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/go_format.h"
#include "core/secrets.h"
#include "support/fake_crash_service.h"
#include "telemetry/dsn.h"

namespace mivra::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeCrashService;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ScopedEnv;

// A reporter of release 1.1.7 to an in-test service, whose clock the test moves.
class CrashReportTest : public ::testing::Test {
 protected:
  std::unique_ptr<CrashReporter> reporter(core::Clock::duration forget_period = 1h) {
    auto created = CrashReporter::Create(
        service_.Dsn(), {.release = "1.1.7", .forget_period = forget_period, .now = [this] { return now_.load(); }});
    EXPECT_TRUE(created.has_value());
    return std::move(*created);
  }

  FakeCrashService service_;
  ScopedEnv roots_{"SSL_CERT_FILE", service_.CaFile()};
  std::atomic<core::Clock::time_point> now_{core::Clock::time_point{}};
};

TEST_F(CrashReportTest, AnExceptionCarriesItsChainOfCauses) {
  auto client = reporter();
  const core::Error error = core::Error("connection refused").Wrap("failed to pull").Wrap("failed to update");
  ASSERT_TRUE(client->CaptureException(error));
  ASSERT_TRUE(client->Flush(30s));

  const auto received = service_.Received();
  ASSERT_EQ(received.size(), 1u);
  const testing::ReceivedReport& report = received[0];
  EXPECT_EQ(report.target, "/api/1/envelope/");
  EXPECT_EQ(
      report.auth,
      "Sentry sentry_version=7, sentry_client=mivra-installer/1.1.7, sentry_key=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(report.content_type, "application/x-sentry-envelope");
  EXPECT_EQ(report.header["dsn"], service_.Dsn());
  EXPECT_THAT(report.header["sent_at"].get<std::string>(), MatchesRegex("[0-9-]{10}T[0-9:]{8}Z"));
  EXPECT_EQ(report.item["type"], "event");
  EXPECT_THAT(report.header["event_id"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(report.event["event_id"], report.header["event_id"]);
  EXPECT_EQ(report.event["platform"], "native");
  EXPECT_EQ(report.event["level"], "error");
  EXPECT_EQ(report.event["release"], "1.1.7");
  EXPECT_FALSE(report.event.contains("message"));
  EXPECT_EQ(report.event["exception"]["values"], nlohmann::json::parse(R"([
    {"type": "error", "value": "connection refused"},
    {"type": "error", "value": "failed to pull: connection refused"},
    {"type": "error", "value": "failed to update: failed to pull: connection refused"}])"));
}

TEST_F(CrashReportTest, AMessageIsSentAsAMessageEvent) {
  auto client = reporter();
  ASSERT_TRUE(client->CaptureMessage("the broker is not reachable: <timeout> & \"more\""));
  ASSERT_TRUE(client->Flush(30s));

  const auto received = service_.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].event["message"]["formatted"], "the broker is not reachable: <timeout> & \"more\"");
  EXPECT_EQ(received[0].event["level"], "info");
  EXPECT_FALSE(received[0].event.contains("exception"));
}

TEST_F(CrashReportTest, EachTextIsReportedOncePerPeriodEvenFromManyThreads) {
  auto client = reporter();
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> queued = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (client->CaptureException(core::Error("disk full"))) ++queued;
      });
    }
  }
  EXPECT_EQ(queued.load(), 1);
  EXPECT_FALSE(client->CaptureMessage("disk full"));
  EXPECT_TRUE(client->CaptureMessage("disk almost full"));
  ASSERT_TRUE(client->Flush(30s));
  EXPECT_EQ(service_.Received().size(), 2u);
}

TEST_F(CrashReportTest, ATextIsReportedAgainAfterTheForgettingPeriod) {
  auto client = reporter(10min);
  EXPECT_TRUE(client->CaptureException(core::Error("disk full")));
  now_ = now_.load() + 9min;
  EXPECT_FALSE(client->CaptureException(core::Error("disk full")));
  now_ = now_.load() + 1min;
  EXPECT_TRUE(client->CaptureException(core::Error("disk full")));
  EXPECT_FALSE(client->CaptureException(core::Error("disk full")));
  ASSERT_TRUE(client->Flush(30s));
  EXPECT_EQ(service_.Received().size(), 2u);
}

TEST_F(CrashReportTest, IgnoredAndEmptyTextsNeverReachTheService) {
  auto client = reporter();
  for (const std::string text : {"failed to get token: Signature expired: 20240101T000000Z is now earlier",
                                 "Signature not yet current: 20990101T000000Z", ""}) {
    EXPECT_FALSE(client->CaptureException(core::Error(text))) << text;
    EXPECT_FALSE(client->CaptureMessage(text)) << text;
  }
  ASSERT_TRUE(client->CaptureMessage("signature expired"));  // the patterns are matched exactly
  ASSERT_TRUE(client->Flush(30s));
  ASSERT_EQ(service_.Received().size(), 1u);
  EXPECT_EQ(service_.Received()[0].event["message"]["formatted"], "signature expired");
}

TEST_F(CrashReportTest, RegisteredSecretsAreMaskedBeforeSending) {
  core::RegisterSecret("pa55-w0rd-of-the-db");
  auto client = reporter();
  ASSERT_TRUE(client->CaptureException(core::Error("login as admin:pa55-w0rd-of-the-db refused").Wrap("failed")));
  ASSERT_TRUE(client->CaptureMessage("token pa55-w0rd-of-the-db"));
  ASSERT_TRUE(client->Flush(30s));

  const auto received = service_.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].event["exception"]["values"][1]["value"], "failed: login as admin:*** refused");
  EXPECT_EQ(received[1].event["message"]["formatted"], "token ***");
}

TEST_F(CrashReportTest, FlushGivesUpOnAServiceThatNeverAnswers) {
  const testing::SilentListener silent;
  auto client = CrashReporter::Create("https://k@127.0.0.1:" + std::to_string(silent.Port()) + "/1", {});
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->CaptureMessage("lost"));
  EXPECT_FALSE((*client)->Flush(50ms));
  // Destroying the reporter abandons the report in flight instead of waiting for its time-out.
}

TEST(DsnTest, ParsesTheAddressAndKey) {
  struct Case {
    std::string dsn;
    std::string envelope_url;
    std::string key;
  };
  const Case cases[] = {
      {"https://abc@crash.mivra.io/2", "https://crash.mivra.io/api/2/envelope/", "abc"},
      {"https://abc:old-secret@127.0.0.1:8443/17", "https://127.0.0.1:8443/api/17/envelope/", "abc"},
      {"http://abc@host/prefix/path/3/", "http://host/prefix/path/api/3/envelope/", "abc"},
  };
  for (const Case& c : cases) {
    auto dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << c.dsn << ": " << dsn.error().Message();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelope_url);
    EXPECT_EQ(dsn->public_key, c.key);
  }
}

TEST(DsnTest, RefusesMalformedAddressesWithoutRepeatingThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"crash.mivra.io/2", "invalid crash-report DSN: no scheme"},
      {"ftp://abc@host/2", "invalid crash-report DSN: the scheme must be https or http"},
      {"https://host/2", "invalid crash-report DSN: no public key"},
      {"https://:secret@host/2", "invalid crash-report DSN: no public key"},
      {"https://abc@/2", "invalid crash-report DSN: no host"},
      {"https://abc@host", "invalid crash-report DSN: no project number"},
      {"https://abc@host/two", "invalid crash-report DSN: the project must be a number"},
      {"https://abc@host/2?x=1", "invalid crash-report DSN: a query or fragment is not allowed"},
  };
  for (const auto& [dsn, message] : cases) {
    auto parsed = ParseDsn(dsn);
    ASSERT_FALSE(parsed.has_value()) << dsn;
    EXPECT_EQ(parsed.error().Message(), message);
  }
}

// The process-wide reporter that start-up initialises from the DSN setting.
TEST_F(CrashReportTest, TheProcessReporterFollowsTheDsnSetting) {
  {
    const ScopedEnv dsn("MIVRA_CRASH_REPORT_DSN", service_.Dsn());
    ASSERT_TRUE(InitSentry().has_value());
    CaptureException("failed to update: boom");
    CaptureMessage("an issue");
    EXPECT_EQ(service_.Received().size(), 2u);  // each capture waits for its delivery
  }
  {
    const ScopedEnv dsn("MIVRA_CRASH_REPORT_DSN", "");
    ASSERT_TRUE(InitSentry().has_value());
    CaptureException("failed to update: other");
  }
  {
    const ScopedEnv dsn("MIVRA_CRASH_REPORT_DSN", "https://key@127.0.0.1/not-a-number");
    auto failed = InitSentry();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "invalid crash-report DSN: the project must be a number");
    CaptureException("failed to update: third");
  }
  EXPECT_TRUE(Flush());
  EXPECT_EQ(service_.Received().size(), 2u);
}

}  // namespace
}  // namespace mivra::telemetry
