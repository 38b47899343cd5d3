// The installation's failure paths in the installation sandbox: a missing image stops it at the pull, and the
// certificate step's choices (an operator's pair, an ACME service that cannot be reached) never stop it.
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

using ::testing::HasSubstr;
using ::testing::Not;

// An ACME directory address where nothing answers.
constexpr std::string_view kDeadAcmeDirectory = "https://198.18.0.1:1/dir";

class SandboxFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<Sandbox>(INSTALLER_PATH);
    MIVRA_REQUIRE_PEER(sandbox_->WhyNot());
  }
  void TearDown() override {
    // A stopped installation leaves its directories and the swarm, which the purge does not know about.
    if (!sandbox_->WhyNot().empty()) return;
    if (!std::filesystem::exists(SandboxPath("/usr/local/mivra/config/config.yml"))) {
      std::filesystem::remove_all(SandboxPath("/usr/local/mivra"));
      BenchDocker({"swarm", "leave", "--force"});
    }
  }

  // Installs from a configuration file written inside with `yaml`.
  core::CapturedRun installBy(const std::string& yaml) const {
    WriteFile(SandboxPath("/tmp/install.yml"), yaml);
    return sandbox_->Run({"-install-by", "/tmp/install.yml", "-accept-eula", "-format", "json"},
                         std::chrono::minutes(7));
  }

  std::unique_ptr<Sandbox> sandbox_;
};

// A configuration with the sandbox's administrator and hostname, and `web` as its web section.
std::string configWithWeb(const std::string& web) {
  std::string yaml = "admins:\n- email: ";
  yaml.append(kSandboxAdmin).append("\napp:\n  host: ").append(kSandboxHostname).append("\nweb:\n").append(web);
  return yaml;
}

// The only line of `out`, parsed; null when there is not exactly one.
nlohmann::json onlyJsonLine(const std::string& out) {
  if (out.empty() || out.find('\n') != out.size() - 1) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

TEST_F(SandboxFailureTest, AMissingEchoImageStopsAtThePullAndQuietJsonPrintsOneReport) {
  // A version whose api and workers images are in the registry, and nothing after them.
  const std::string version = "1.0.9";
  for (const char* service : {"api", "workers"}) {
    const std::string pushed = BenchImage(service, version, kBenchRegistryRepoBase);
    ASSERT_FALSE(BenchDocker({"tag", BenchImage(service, kBenchVersions[0]), pushed}).error);
    ASSERT_FALSE(BenchDocker({"push", pushed}).error);
  }

  const core::CapturedRun run =
      sandbox_->Run({"-install-version", version, "-admin-email", std::string(kSandboxAdmin), "-hostname",
                     std::string(kSandboxHostname), "-accept-eula", "-format", "json", "-quiet"},
                    std::chrono::minutes(7));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->ExitStatus(), 1);
  const nlohmann::json report = onlyJsonLine(run.std_out);
  ASSERT_TRUE(report.is_object()) << "standard output holds the report alone:\n" << run.std_out;
  EXPECT_EQ(report["app_url"], "");
  EXPECT_TRUE(report["admins"].is_null());
  EXPECT_EQ(report["success"], false);
  ASSERT_EQ(report["issues"].size(), 1U);
  EXPECT_THAT(report["issues"][0].get<std::string>(), HasSubstr("/echo:" + version + "\": "));

  const std::string log = ReadFile(SandboxPath("/var/log/mivra/installer.log"));
  EXPECT_THAT(log, HasSubstr("failed to pull docker images: "));
  EXPECT_THAT(log, HasSubstr("docker pull " + BenchImage("echo", version, kBenchRegistryRepoBase)));
  EXPECT_THAT(log, Not(HasSubstr("docker pull " + BenchImage("nginx", version, kBenchRegistryRepoBase))))
      << "no image after the missing one is pulled";
  EXPECT_FALSE(std::filesystem::exists(SandboxPath("/usr/local/mivra/config/config.yml")));
}

TEST_F(SandboxFailureTest, AnUnreachableAcmeServiceLeavesTheSelfSignedPairAndTheInstallationGoesOn) {
  const core::CapturedRun run = installBy(
      configWithWeb("  https_settings:\n    letsencrypt_server_url: " + std::string(kDeadAcmeDirectory) + "\n"));
  ASSERT_FALSE(run.error) << Printed(run);
  EXPECT_THAT(run.std_out, HasSubstr("failed to create new letsencrypt certificate: "));
  EXPECT_THAT(run.std_out, HasSubstr(R"("success":true)"));
  // A self-signed certificate verifies against itself alone.
  const core::CapturedRun self_signed = Sandbox::Exec(
      {"openssl", "verify", "-CAfile", "/usr/local/mivra/certs/cert.crt", "/usr/local/mivra/certs/cert.crt"},
      std::chrono::minutes(1));
  EXPECT_FALSE(self_signed.error) << Printed(self_signed);
}

TEST_F(SandboxFailureTest, AnOperatorsCertificateIsUsedWithoutAnyAcmeRequest) {
  const core::CapturedRun made = Sandbox::Exec(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
       "/CN=" + std::string(kSandboxHostname), "-keyout", "/tmp/operator.key", "-out", "/tmp/operator.crt"},
      std::chrono::minutes(1));
  ASSERT_FALSE(made.error) << Printed(made);

  const core::CapturedRun run =
      installBy(configWithWeb("  https_settings:\n    letsencrypt_server_url: " + std::string(kDeadAcmeDirectory) +
                              "\n    existed_certificate:\n      certificate_file: /tmp/operator.crt\n      "
                              "private_key_file: /tmp/operator.key\n"));
  ASSERT_FALSE(run.error) << Printed(run);
  EXPECT_THAT(run.std_out, Not(HasSubstr("letsencrypt certificate"))) << "no ACME request was tried";
  EXPECT_EQ(ReadFile(SandboxPath("/usr/local/mivra/certs/cert.crt")), ReadFile(SandboxPath("/tmp/operator.crt")));
  EXPECT_EQ(ReadFile(SandboxPath("/usr/local/mivra/certs/priv.key")), ReadFile(SandboxPath("/tmp/operator.key")));
}

}  // namespace
}  // namespace mivra::testing
