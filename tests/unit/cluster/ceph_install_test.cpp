// The cluster's software installation: the supported systems and the cephadm script's digest check.
#include "cluster/ceph_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "net/http_server.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "unit/cluster/fake_runner.h"
#include "unit/cluster/scoped_env.h"

namespace mivra::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScopedEnv;

constexpr std::string_view kScript = "#!/usr/bin/env python3\nprint(\"cephadm\")\n";
// Belongs to the exact bytes of the script above; changing even its last newline calls for a new
// digest.
constexpr std::string_view kScriptSha256 = "62a82880bb4b0de27c86dacb8594712ac00c2826ac72b31ce3b2a4f5f6ed4a74";

// A loopback server handing out the script, and a storage host whose cephadm and /etc/ceph are scratch paths.
class InstallCephTest : public ::testing::Test {
 protected:
  // The setup is not in a constructor because ASSERT_TRUE returns from the enclosing function,
  // which a constructor does not allow.
  void SetUp() override {
    // The handler ignores the request, so any path yields the script.
    auto started = net::HttpServer::Start(net::ServerOptions{}, [](const net::ServerRequest&) {
      return net::ServerResponse{200, {}, std::string(kScript)};
    });
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    host_.runner = &runner_;
    host_.cephadm = scratch_ / "cephadm";
    host_.ceph_dir = scratch_ / "etc-ceph";
    // The image pull does not pass through the command runner, so a flag records that it happened.
    host_.pull_image = [this](const core::Context&) -> core::Result<void> {
      pulled_ = true;
      return {};
    };
  }

  // Valid only after SetUp, since the port is read from the running server.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/cephadm"; }

  testing::ScratchDir scratch_;
  std::unique_ptr<net::HttpServer> server_;
  testing::FakeRunner runner_;
  StorageHost host_;
  bool pulled_ = false;
};

TEST_F(InstallCephTest, RunsTheScriptOnlyWhenItsDigestIsTheExpectedOne) {
  // This has the 64 hex digits of a real SHA-256 digest, so only the comparison can refuse it.
  const std::string wrong(64, '0');
  // A digest that is not configured is a refusal with its own reason; it does not switch the check
  // off.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {wrong, "its SHA-256 digest is " + std::string(kScriptSha256) + ", expected " + wrong},
      {"", "no SHA-256 digest is configured for it"},
  };
  // Declared outside the loop so that the address holds for the refused runs and for the accepted
  // one, while the digest is set anew for each run.
  ScopedEnv address("MIVRA_CEPHADM_URL", url());
  for (const auto& [digest, reason] : refused) {
    ScopedEnv expected("MIVRA_CEPHADM_SHA256", digest);
    auto installed = installCeph(core::Context::Background(), host_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(),
              "refusing to run \"" + host_.cephadm + "\" downloaded from \"" + url() + "\": " + reason);
    // A refused download must leave nothing at the script's path, and none of its commands may
    // have run.
    EXPECT_FALSE(std::filesystem::exists(host_.cephadm));
    EXPECT_THAT(runner_.Lines(), IsEmpty());
  }

  ScopedEnv expected("MIVRA_CEPHADM_SHA256", std::string(kScriptSha256));
  ASSERT_TRUE(installCeph(core::Context::Background(), host_));
  EXPECT_TRUE(pulled_);
  EXPECT_EQ(testing::ReadFile(host_.cephadm), kScript);
  struct stat status {};
  ASSERT_EQ(::stat(host_.cephadm.c_str(), &status), 0);
  // The mask removes the file type bits and keeps the permissions with the setuid, setgid and
  // sticky bits, so an unexpected special bit would fail the test too. The script needs its
  // execute bits because it is run directly by path.
  EXPECT_EQ(status.st_mode & 07777, 0755U);
  EXPECT_TRUE(std::filesystem::is_directory(host_.ceph_dir));
  // The order counts: the package repository has to be set up before the two installs that draw on
  // it.
  EXPECT_THAT(runner_.Lines(), ElementsAre(host_.cephadm + " add-repo --release octopus", host_.cephadm + " install",
                                           host_.cephadm + " install ceph-common"));
}

TEST(GetInstaller, MatchesTheNameAndTheVersionRange) {
  // 8.5 shows that a minor version within the range is accepted, not only whole numbers such as 7.
  const std::vector<std::pair<std::string, std::string>> supported = {
      {"centos", "7"}, {"centos", "8.5"}, {"ubuntu", "18.04"}, {"ubuntu", "20.04"}, {"debian", "10"}};
  for (const auto& [name, version] : supported) {
    auto row = getInstaller(name, version);
    ASSERT_TRUE(row) << name << " " << version;
    EXPECT_EQ(row->OsName, name);
  }
  // The first two have a known name with a version that is too new, the third an unknown name.
  // "stream" is not a number and still has to end in the same message, not in a parsing error.
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"ubuntu", "22.04"}, {"debian", "11"}, {"almalinux", "8"}, {"centos", "stream"}}) {
    auto row = getInstaller(name, version);
    ASSERT_FALSE(row) << name << " " << version;
    EXPECT_EQ(row.error().Message(), "the current OS version is not supported: \"" + name + "\" \"" + version + "\"");
  }
}

TEST(Install, NamesTheUnsupportedSystem) {
  testing::ScratchDir scratch;
  // The version is quoted in the file, as os-release allows. The quotes must be removed while
  // reading, since the expected message shows a single pair around 22.04.
  testing::WriteFile(scratch / "os-release", "ID=ubuntu\nVERSION_ID=\"22.04\"\n");
  testing::FakeRunner runner;
  // Only the runner and the os-release path are set: the refusal comes before any step that would
  // need the rest.
  StorageHost host{.runner = &runner, .os_release = scratch / "os-release"};
  auto installed = install(core::Context::Background(), host);
  ASSERT_FALSE(installed);
  // The text before the colon is added by install; the remainder is the error of getInstaller,
  // passed on unchanged.
  EXPECT_EQ(installed.error().Message(),
            R"(failed to get installer: the current OS version is not supported: "ubuntu" "22.04")");
  EXPECT_THAT(runner.Lines(), IsEmpty());
}

}  // namespace
}  // namespace mivra::cluster
