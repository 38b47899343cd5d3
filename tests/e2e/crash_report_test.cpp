// Crash reports of the built installer, sent to an in-test crash-report service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/run_installer.h"
#include "support/canary_secrets.h"
#include "support/fake_crash_service.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(CrashReportE2eTest, AFatalErrorIsReportedOnceBeforeTheProcessEnds) {
  const testing::FakeCrashService service;
  const testing::ScratchDir dir;
  const core::RunOutcome run =
      testing::RunInstaller({"-apply-config", dir / "none.yml"},
                            {"MIVRA_CRASH_REPORT_DSN=" + service.Dsn(), "SSL_CERT_FILE=" + service.CaFile()});

  const std::string fatal =
      "failed to read config for applying configuration: open " + (dir / "none.yml") + ": no such file or directory";
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr(fatal));
  const auto received = service.Received();
  ASSERT_EQ(received.size(), 1u);
  const nlohmann::json& values = received[0].event["exception"]["values"];
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back()["value"], fatal);
}

TEST(CrashReportE2eTest, NoSecretOfAFailedRunReachesTheReportTheLogOrAnyFile) {
  const testing::FakeCrashService service;
  const testing::ScratchDir dir;
  const std::vector<testing::Secret> secrets = {
      {"app-key", testing::Canary("app-key")},
      {"db-password", testing::Canary("db-password")},
      {"broker-password", testing::Canary("broker-password")},
      {"redis-password", testing::Canary("redis-password")},
      {"join-token", testing::Canary("join-token")},
      {"admin-password", testing::Canary("admin-password")},
      {"registry-access-key-id", testing::Canary("registry-access-key-id")},
      {"registry-secret-access-key", testing::Canary("registry-secret-access-key")},
  };
  // Debug logging on, so that every line the run can log is written.
  const std::string config =
      "app:\n  debug: true\n  key: " + secrets[0].value + "\ndb:\n  password: " + secrets[1].value +
      "\nampq:\n  ampq_password: " + secrets[2].value + "\nredis:\n  redis_password: " + secrets[3].value +
      "\ncluster:\n  join_token_manager: " + secrets[4].value +
      "\nadmins:\n- email: admin@example.com\n  password: " + secrets[5].value + "\n";
  std::filesystem::create_directories(dir / "usr-local/mivra/config");
  testing::WriteFile(dir / "usr-local/mivra/config/config.yml", config);

  // The reconfiguration renders the stack file, then fails at the stack's removal: no engine answers.
  const core::RunOutcome run = testing::RunInstaller(
      {"-reconfigure"},
      {"MIVRA_CRASH_REPORT_DSN=" + service.Dsn(), "SSL_CERT_FILE=" + service.CaFile(), "MIVRA_REGISTRY_ALIAS=",
       "MIVRA_REGISTRY_ACCESS_KEY_ID=" + secrets[6].value, "MIVRA_REGISTRY_SECRET_ACCESS_KEY=" + secrets[7].value,
       "MIVRA_ACME_DIRECTORY=https://127.0.0.1:1/dir", "DOCKER_HOST=unix://" + (dir / "no-engine.sock")},
      {{dir / "usr-local", "/usr/local"}});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("failed to reconfigure: "));
  const auto received = service.Received();
  ASSERT_FALSE(received.empty());

  testing::SecretScan scan(secrets);
  scan.Text("the installer's output", run.output).Tree(testing::InstallerLogRoot()).Tree(dir.Path());
  for (const testing::ReceivedReport& report : received) scan.Text("a crash report", report.event.dump());
  scan.Allow(dir / "usr-local/mivra/config/config.yml", {}, "the configuration holds every secret of the installation")
      .Allow(dir / "usr-local/mivra/config/stack.yml", {"app-key", "db-password", "broker-password", "redis-password"},
             "the stack file hands the services their key and credentials");
  EXPECT_THAT(scan.Leaks(), IsEmpty()) << scan.Allowed() << run.output;
}

TEST(CrashReportE2eTest, AnInvalidDsnIsAWarningOnlyWhereTheModeWritesALog) {
  const testing::ScratchDir dir;
  const std::string bad_dsn = "MIVRA_CRASH_REPORT_DSN=https://key@127.0.0.1/not-a-number";
  const core::RunOutcome failing = testing::RunInstaller({"-apply-config", dir / "none.yml"}, {bad_dsn});
  EXPECT_EQ(failing.status, 1);
  EXPECT_THAT(failing.output,
              HasSubstr("failed to init sentry: invalid crash-report DSN: the project must be a number"));

  const core::RunOutcome version = testing::RunInstaller({"-version"}, {bad_dsn});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.output, ::testing::Not(HasSubstr("sentry")));
  EXPECT_FALSE(std::filesystem::exists(testing::InstallerLogRoot() / "mivra"));
}

}  // namespace
}  // namespace mivra
