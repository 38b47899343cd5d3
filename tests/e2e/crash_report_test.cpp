// Crash reports of the built installer, sent to an in-test crash-report service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/run_installer.h"
#include "support/fake_crash_service.h"
#include "support/scratch_dir.h"

namespace mivra {
namespace {

using ::testing::HasSubstr;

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
