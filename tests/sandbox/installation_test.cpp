// The installer in the installation sandbox: the pre-checks and a whole installation as on a server of
// its own, over the Docker test bench, ACME by pebble and the stand-ins for the outside services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/docker_bench.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/sandbox.h"

namespace mivra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<Sandbox>(INSTALLER_PATH);
    MIVRA_REQUIRE_PEER(sandbox_->WhyNot());
  }

  std::unique_ptr<Sandbox> sandbox_;
};

// The first line of `text` that is a JSON object with `key`; null when there is none.
nlohmann::json JsonLineWith(const std::string& text, const std::string& key) {
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (line.is_object() && line.contains(key)) return line;
  }
  return nullptr;
}

TEST_F(SandboxTest, EveryPreCheckPassesInside) {
  const core::CapturedRun run = sandbox_->Run(
      {"-preflight", "-hostname", std::string(kSandboxHostname), "-format", "json"}, std::chrono::minutes(2));
  EXPECT_FALSE(run.error) << Printed(run);
  const nlohmann::json report = JsonLineWith(run.std_out, "checks");
  ASSERT_TRUE(report.is_object()) << Printed(run);
  for (const nlohmann::json& check : report["checks"]) EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
  EXPECT_TRUE(report["ok"].get<bool>());
}

TEST_F(SandboxTest, InstallsOnceAndRefusesASecondInstallation) {
  const core::CapturedRun run = sandbox_->Install();
  ASSERT_FALSE(run.error) << Printed(run);

  const nlohmann::json report = JsonLineWith(run.std_out, "app_url");
  ASSERT_TRUE(report.is_object()) << Printed(run);
  EXPECT_EQ(report["app_url"], "https://" + std::string(kSandboxHostname) + ":443/admin");
  EXPECT_EQ(report["success"], true);
  EXPECT_FALSE(report.contains("issues")) << report.dump();
  ASSERT_EQ(report["admins"].size(), 1U) << report.dump();
  const nlohmann::json& admin = report["admins"][std::string(kSandboxAdmin)];
  EXPECT_EQ(admin["email"], kSandboxAdmin);
  EXPECT_EQ(admin["password"], kConsolePassword);
  EXPECT_EQ(admin["auth_link"], ConsoleLoginLink(kSandboxAdmin));

  const std::string config = SandboxPath("/usr/local/mivra/config/config.yml");
  for (const std::string& inside :
       {std::string("/usr/local/mivra/config/config.yml"), std::string("/etc/systemd/system/mivra-update.service"),
        std::string("/etc/logrotate.d/installer-update"), std::string("/usr/local/mivra/bin/installer")}) {
    EXPECT_TRUE(std::filesystem::exists(SandboxPath(inside))) << inside;
  }
  const auto copy = std::filesystem::status(SandboxPath("/usr/local/mivra/bin/installer")).permissions();
  EXPECT_EQ(copy & std::filesystem::perms::all, std::filesystem::perms(0755)) << "the service runs the copy";

  // The certificate was issued by pebble: its chain verifies against pebble's root of this run.
  const core::CapturedRun verified =
      Sandbox::Exec({"sh", "-c",
                     "curl -sf --cacert \"$SSL_CERT_FILE\" https://198.18.0.1:15000/roots/0 >/tmp/pebble-root.pem && "
                     "openssl verify -CAfile /tmp/pebble-root.pem -untrusted /usr/local/mivra/certs/cert.crt "
                     "/usr/local/mivra/certs/cert.crt"},
                    std::chrono::minutes(1));
  EXPECT_FALSE(verified.error) << Printed(verified);

  std::vector<std::string> events;
  for (const nlohmann::json& event : Sandbox::AnalyticsEvents()) events.push_back(event["event_type"]);
  EXPECT_THAT(
      events,
      ElementsAre("installer_installation_pre_checks_successful", "installer_installation_started",
                  "installer_installation_installer_self_update_successful",
                  "installer_installation_install_dependencies_successful",
                  "installer_installation_pull_images_successful", "installer_installation_stack_deploy_successful",
                  "installer_installation_services_start_successful",
                  "installer_installation_admins_created_successful", "installer_installation_successful"));

  const std::string saved = ReadFile(config);
  const core::CapturedRun again = sandbox_->Run(
      {"-admin-email", std::string(kSandboxAdmin), "-hostname", std::string(kSandboxHostname), "-accept-eula"},
      std::chrono::minutes(5));
  ASSERT_TRUE(again.error) << Printed(again);
  EXPECT_EQ(again.error->ExitStatus(), 1);
  EXPECT_THAT(Printed(again), HasSubstr("MIVRA is already installed at /usr/local/mivra"));
  EXPECT_EQ(ReadFile(config), saved);
}

}  // namespace
}  // namespace mivra::testing
