// -reconfigure in the installation sandbox: an edited configuration applied to the running installation,
// a certificate asked for its new hostname and the stack deployed anew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/docker_bench.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/sandbox.h"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kConfig = "/usr/local/mivra/config/config.yml";
constexpr std::string_view kCertificate = "/usr/local/mivra/certs/cert.crt";
// The hostname the edited configuration moves the installation to; the ACME server's DNS answers it.
constexpr std::string_view kNewHostname = "panel.demo.test";

// The ids of the stack's services, one a line.
std::string stackServices() {
  const core::CapturedRun listed =
      BenchDocker({"service", "ls", "--quiet", "--filter", "label=com.docker.stack.namespace=mivra"});
  EXPECT_FALSE(listed.error) << listed.std_err;
  return listed.std_out;
}

TEST(ReconfigureSandboxTest, RefusesAnUnreadableConfigurationAndAppliesAnEditedOne) {
  const Sandbox sandbox(INSTALLER_PATH);
  MIVRA_REQUIRE_PEER(sandbox.WhyNot());
  const core::CapturedRun installed = sandbox.Install();
  ASSERT_FALSE(installed.error) << Printed(installed);
  const std::string config = ReadFile(SandboxPath(kConfig));
  const std::string services = stackServices();

  std::string edited = config;
  const std::string host = "host: \"" + std::string(kSandboxHostname) + '"';
  ASSERT_NE(edited.find(host), std::string::npos) << config;
  edited.replace(edited.find(host), host.size(), "host: \"" + std::string(kNewHostname) + '"');

  WriteFile(SandboxPath(kConfig), "app: [unreadable\n");
  const core::CapturedRun refused = sandbox.Run({"-reconfigure"}, std::chrono::minutes(5));
  // The edited file goes in at once, so that whatever fails below, the purge at the end can read it.
  WriteFile(SandboxPath(kConfig), edited);
  ASSERT_TRUE(refused.error) << Printed(refused);
  EXPECT_EQ(refused.error->ExitStatus(), 1);
  EXPECT_THAT(Printed(refused), HasSubstr("failed to reconfigure: failed to read config"));
  EXPECT_EQ(stackServices(), services) << "an unreadable configuration leaves the stack alone";

  const std::string marker = SandboxPath(std::string(kCertificate) + "_last_renew");
  WriteFile(marker, "");

  const core::CapturedRun applied = sandbox.Run({"-reconfigure"}, std::chrono::minutes(10));

  ASSERT_FALSE(applied.error) << Printed(applied);
  EXPECT_FALSE(fs::exists(marker)) << "the next certificate check looks at the certificate itself";
  EXPECT_THAT(Printed(applied), HasSubstr("letsencrypt renew: ")) << "the certificate is asked of the nginx container";
  EXPECT_THAT(ReadFile(SandboxPath("/usr/local/mivra/config/stack.yml")), HasSubstr(std::string(kNewHostname)));
  const std::string redeployed = stackServices();
  EXPECT_THAT(redeployed, Not(HasSubstr(services.substr(0, services.find('\n')))))
      << "the stack's services are created anew";
  EXPECT_EQ(ReadFile(SandboxPath(kConfig)), edited) << "images, versions and data stay as configured";
}

}  // namespace
}  // namespace mivra::testing
