// The installer in the installation sandbox: the pre-checks and a whole installation as on a server of
// its own, over the Docker test bench, ACME by pebble and the stand-ins for the outside services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/canary_secrets.h"
#include "support/docker_bench.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/sandbox.h"

namespace mivra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets a fixture of its own, so one test's installation is driven through a Sandbox
// object the other never touches. The helpers below turn captured output and saved files into
// values: JsonLineWith picks the installer's JSON report out of its log lines, configValue and
// pemBodyLine fetch generated secrets for the leak scan, and reportAndTheRest keeps the one output
// line that may show secrets apart from the rest.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<Sandbox>(INSTALLER_PATH);
    // This check belongs in SetUp: a skip or fatal failure raised here keeps GoogleTest from
    // running the test body, so the bodies use sandbox_ without checking it again.
    MIVRA_REQUIRE_PEER(sandbox_->WhyNot());
  }

  std::unique_ptr<Sandbox> sandbox_;
};

// The first line of `text` that is a JSON object with `key`; null when there is none.
nlohmann::json JsonLineWith(const std::string& text, const std::string& key) {
  std::size_t start = 0;
  // Only lines ended by a newline are looked at. For "a\n{}\n" the first pass has start 0 and end
  // 1, the second start 2 and end 4.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // With exceptions turned off, text that is not JSON parses to a discarded value, which is not
    // an object, so plain log lines are passed over.
    const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (line.is_object() && line.contains(key)) return line;
  }
  return nullptr;
}

// The value of `key` in the `section` of the saved configuration `config`; empty when it has none.
std::string configValue(const std::string& config, const std::string& section, const std::string& key) {
  // The leading newline ties the match to a section name at the start of a line, so an indented
  // key of the same name is not taken for the section.
  const std::size_t start = config.find("\n" + section + ":\n");
  if (start == std::string::npos) return "";
  std::smatch match;
  // The 3 counts the two newlines and the colon around the name: for "app" the header "\napp:\n"
  // is 6 characters long. The rest is a named string because the match keeps iterators into it.
  const std::string rest = config.substr(start + section.size() + 3);
  // The key must be indented, its quotes are optional and stay out of the capture: both key: "abc"
  // and key: abc give abc. The key goes into the pattern unescaped, so it must hold no regex
  // characters.
  const std::regex line("^ +" + key + ": \"?([^\"\n]*)\"?$", std::regex::multiline);
  return std::regex_search(rest, match, line) ? match[1].str() : "";
}

// The first line of the PEM body of the file at `path`: 64 characters of the key's own.
std::string pemBodyLine(const std::string& path) {
  std::istringstream lines(ReadFile(path));
  std::string line;
  // The BEGIN line is dropped because it is the same in every key of its type; only the body
  // identifies this key. Text of fewer than two lines gives an empty string.
  std::getline(lines, line);
  return std::getline(lines, line) ? line : "";
}

// The standard output of an installation split into its final report, whose job is to show the new
// administrators' passwords and login links, and everything else.
std::pair<std::string, std::string> reportAndTheRest(const std::string& out) {
  std::string report;
  std::string rest;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    (line.find("\"app_url\"") != std::string::npos ? report : rest) += line + "\n";
  }
  return {report, rest};
}

TEST_F(SandboxTest, EveryPreCheckPassesInside) {
  const core::CapturedRun run = sandbox_->Run(
      {"-preflight", "-hostname", std::string(kSandboxHostname), "-format", "json"}, std::chrono::minutes(2));
  // This does not stop the test, so when the run fails the report is still read and the loop below
  // names the check that failed.
  EXPECT_FALSE(run.error) << Printed(run);
  const nlohmann::json report = JsonLineWith(run.std_out, "checks");
  ASSERT_TRUE(report.is_object()) << Printed(run);
  for (const nlohmann::json& check : report["checks"]) EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
  EXPECT_TRUE(report["ok"].get<bool>());
}

// One installation serves all the checks here, and their order matters: the saved configuration is
// read and the secrets are scanned before the second run, whose refusal is then measured against
// that same saved text.
TEST_F(SandboxTest, InstallsOnceAndRefusesASecondInstallation) {
  // Canary registry credentials: the installation must keep them to itself like every other secret.
  const std::vector<Secret> registry = {{"registry-access-key-id", Canary("registry-access-key-id")},
                                        {"registry-secret-access-key", Canary("registry-secret-access-key")}};
  const core::CapturedRun run = sandbox_->Install({}, {"MIVRA_REGISTRY_ACCESS_KEY_ID=" + registry[0].value,
                                                       "MIVRA_REGISTRY_SECRET_ACCESS_KEY=" + registry[1].value});
  ASSERT_FALSE(run.error) << Printed(run);

  const nlohmann::json report = JsonLineWith(run.std_out, "app_url");
  ASSERT_TRUE(report.is_object()) << Printed(run);
  EXPECT_EQ(report["app_url"], "https://" + std::string(kSandboxHostname) + ":443/admin");
  EXPECT_EQ(report["success"], true);
  EXPECT_FALSE(report.contains("issues")) << report.dump();
  // The admins object is keyed by email address, so its size is settled before the entry is looked
  // up by that key.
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
  // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits, so
  // 04755 would compare as 0755.
  const auto copy = std::filesystem::status(SandboxPath("/usr/local/mivra/bin/installer")).permissions();
  EXPECT_EQ(copy & std::filesystem::perms::all, std::filesystem::perms(0755)) << "the service runs the copy";

  // The certificate was issued by pebble: its chain verifies against pebble's root of this run.
  const core::CapturedRun verified =
      Sandbox::Exec({"sh", "-c",
                     "curl -sf --cacert \"$SSL_CERT_FILE\" https://198.18.0.1:15000/roots/0 >/tmp/pebble-root.pem && "
                     "openssl verify -CAfile /tmp/pebble-root.pem -untrusted /usr/local/mivra/certs/cert.crt "
                     "/usr/local/mivra/certs/cert.crt"},
                    std::chrono::minutes(1));
  // The && chain makes a failed download of the root count as well as a failed verification. The
  // certificate file is passed twice because openssl checks only the first certificate in it; as
  // -untrusted, the same file supplies the intermediates.
  EXPECT_FALSE(verified.error) << Printed(verified);

  // The events are matched whole and in order, so a missing, repeated or additional event fails
  // the test as surely as a wrong one.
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

  // No secret of the installation, generated or given, is anywhere but where it belongs.
  const std::string saved = ReadFile(config);
  const std::string certs = SandboxPath("/usr/local/mivra/certs");
  std::vector<Secret> secrets = registry;
  // These nine join the two registry canaries. The generated ones are read back from the installed
  // files, since their values are not known beforehand.
  secrets.insert(secrets.end(), {{"app-key", configValue(saved, "app", "key")},
                                 {"db-password", configValue(saved, "db", "password")},
                                 {"broker-password", configValue(saved, "ampq", "ampq_password")},
                                 {"redis-password", configValue(saved, "redis", "redis_password")},
                                 {"join-token", configValue(saved, "cluster", "join_token_manager")},
                                 {"admin-password", std::string(kConsolePassword)},
                                 {"login-link", ConsoleLoginLink(kSandboxAdmin)},
                                 {"tls-private-key", pemBodyLine(certs + "/priv.key")},
                                 {"passport-private-key", pemBodyLine(certs + "/passport_private.key")}});
  for (const Secret& secret : secrets) {
    // An empty value means a lookup found nothing, and the scan would then prove nothing about
    // that secret. The join token alone may be empty.
    if (secret.kind != "join-token") {
      EXPECT_FALSE(secret.value.empty()) << secret.kind;
    }
  }
  // Splitting the output lets the password and login link be allowed in the report line while the
  // same values in another line still count as leaks.
  const auto [final_report, output] = reportAndTheRest(run.std_out);
  SecretScan scan(secrets);
  scan.Text("the final report", final_report)
      .Text("the installer's output", output)
      .Text("the installer's standard error", run.std_err)
      .Tree(std::string(kSandboxState))
      .Tree(std::string(kSandboxUsrLocal));
  // The label must be the one given to Text above, as it ties the allowance to that text. Files
  // that hold a whole configuration get an empty kind list; the others name just the kinds they
  // need.
  scan.Allow("the final report", {"admin-password", "login-link"},
             "the report is the one place that shows new administrators' passwords and login links")
      .Allow(config, {}, "the configuration holds every secret of the installation")
      .Allow(SandboxPath("/usr/local/mivra/config/stack.yml"),
             {"app-key", "db-password", "broker-password", "redis-password"},
             "the stack file hands the services their key and credentials")
      .Allow(certs + "/priv.key", {"tls-private-key"}, "the certificate's private key file")
      .Allow(certs + "/passport_private.key", {"passport-private-key"}, "the passport private key file");
  // The sandbox's broker stands in for the stack's: it is set up with the installation's key and credentials.
  const std::string broker = std::string(kSandboxState) + "/broker";
  scan.Allow(broker + "/key.pem", {"tls-private-key"}, "the stand-in broker's copy of the certificate's key")
      .Allow(broker + "/rabbitmq.conf", {"broker-password"}, "the stand-in broker's settings: its credentials")
      .Allow(broker + "/management.json", {"broker-password"}, "the stand-in broker's settings: its credentials");
  // The copy's name ends in a part that varies, so it is found by its prefix among the direct
  // entries of the directory.
  for (const auto& entry : std::filesystem::directory_iterator(SandboxPath("/root"))) {
    if (entry.path().filename().string().starts_with("mivra_install_config_")) {
      scan.Allow(entry.path().string(), {},
                 "the installation's copy of its new configuration in its working directory");
    }
  }
  EXPECT_THAT(scan.Leaks(), IsEmpty()) << scan.Allowed();

  const core::CapturedRun again = sandbox_->Run(
      {"-admin-email", std::string(kSandboxAdmin), "-hostname", std::string(kSandboxHostname), "-accept-eula"},
      std::chrono::minutes(5));
  // This must stop the test when there is no error, because the next line reads the exit status
  // out of it.
  ASSERT_TRUE(again.error) << Printed(again);
  EXPECT_EQ(again.error->ExitStatus(), 1);
  EXPECT_THAT(Printed(again), HasSubstr("MIVRA is already installed at /usr/local/mivra"));
  // An equal text shows that the refused run generated no new passwords or keys into the
  // configuration.
  EXPECT_EQ(ReadFile(config), saved);
}

}  // namespace
}  // namespace mivra::testing
