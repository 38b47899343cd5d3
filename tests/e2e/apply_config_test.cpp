// `installer -apply-config` against a fake control plane, the way an operator runs it on an installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/run_installer.h"
#include "support/canary_secrets.h"
#include "support/fake_control_plane.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using mivra::testing::FakeControlPlane;
using mivra::testing::RunInstaller;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Googletest makes a new fixture for each test, so the records counted in one test never come from
// another's run.
class ApplyConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installation's certificate lives under /usr/local/mivra; the run sees a /usr/local of the test.
    fs::create_directories(dir_ / "usr-local/mivra/certs");
    // copy_file makes no parent directories, so the tree has to exist first, and both steps have
    // to precede the run that mounts it.
    fs::copy_file(fake_.CertificateFile(), dir_ / "usr-local/mivra/certs/cert.crt");
  }

  // Calls within one test overwrite the same post.yml and talk to the same fake, so whatever one
  // run leaves at the fake is there for the next.
  core::RunOutcome apply(const std::string& provisioning) {
    testing::WriteFile(dir_ / "post.yml", provisioning);
    return RunInstaller({"-apply-config", dir_ / "post.yml"}, {}, {{dir_ / "usr-local", "/usr/local"}});
  }

  // The login part of a provisioning file.
  std::string login() const {
    // The closing newline lets a caller append further top-level YAML keys directly.
    return "url: " + fake_.Url() + "\nemail: " + FakeControlPlane::kEmail +
           "\npassword: " + FakeControlPlane::kPassword + "\n";
  }

  FakeControlPlane fake_;
  testing::ScratchDir dir_;
};

TEST_F(ApplyConfigTest, ProvisionsTheControlPlane) {
  // The order matters: entries 1 and 2 are spliced into the YAML below by index, while entry 0
  // reaches it through login().
  const std::vector<testing::Secret> secrets = {{"login-password", FakeControlPlane::kPassword},
                                                {"user-password", testing::Canary("user-password")},
                                                {"compute-resource-password", testing::Canary("root-password")}};
  // The passwords go in unquoted, the user's inside a flow mapping, so a value containing a comma
  // or a brace would change the structure of the document.
  const core::RunOutcome run = apply(login() + R"(
users:
  - {email: op@example.com, password: )" +
                                     secrets[1].value + R"(, status: active, language_id: 1, roles: [ADMIN]}
plans:
  - {name: small, params: {disk: 10, ram: 1024, vcpu: 1}, storage_type: fb, image_format: qcow2}
compute_resources:
  - name: node1
    host: 10.0.0.1
    type: lpass
    password: )" + secrets[2].value + R"(
    ip_blocks:
      - {name: b4, type: IPv4, gateway: 10.0.0.254, netmask: 255.255.255.0, ns_1: 1.1.1.1, ns_2: 8.8.8.8, from: 10.0.0.10, to: 10.0.0.20}
    storage:
      - {path: /var/lib/vz, type: fb}
)");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(fake_.Records("users").size(), 1u);
  EXPECT_EQ(fake_.Records("plans").size(), 1u);
  EXPECT_EQ(fake_.Records("ip_blocks").size(), 1u);
  // ASSERT rather than EXPECT, because the next line indexes the first record and must not run on
  // an empty list.
  ASSERT_EQ(fake_.Records("compute_resources").size(), 1u);
  // The provisioning gives node1 no port, so 22 has to come from a default.
  EXPECT_EQ(fake_.Records("compute_resources")[0]["port"], 22);
  ASSERT_EQ(fake_.Records("storages").size(), 1u);
  EXPECT_EQ(fake_.Records("storages")[0]["path"], "/var/lib/vz");
  testing::SecretScan scan(secrets);
  // The scratch tree includes the directory mounted as /usr/local, so files the run writes there
  // are searched too.
  scan.Text("the installer's output", run.output).Tree(testing::InstallerLogRoot()).Tree(dir_.Path());
  // post.yml lies inside the scanned tree and holds all three secrets by construction; without
  // this exception the scan would report it.
  scan.Allow(dir_ / "post.yml", {}, "the provisioning file is where the operator gives them");
  EXPECT_THAT(scan.Leaks(), IsEmpty()) << scan.Allowed() << run.output;
}

// The cases fail at successively later stages: an unclosed YAML list at parsing, a user without
// roles at validation, a missing url at login, and the unknown role NOPE when the user is added.
TEST_F(ApplyConfigTest, FailuresEndWithStatusOne) {
  struct Case {
    std::string provisioning;
    // Matched as a substring, so the parser case can stop before the line number.
    std::string output;
  };
  const Case cases[] = {
      {"url: [", "failed to read config for applying configuration: yaml-cpp: error at line "},
      {login() + "users: [{email: a@b.c, status: active}]",
       "failed to validate config for applying configuration: failed to validate users: [user 0 field \"roles\" is "
       "empty, supported values are: ADMIN, CLIENT or name of any other role]"},
      {"email: a@b.c\npassword: x\n",
       "failed to applying configuration: failed to login: url or email or password is empty"},
      {login() + "users: [{email: a@b.c, status: active, roles: [NOPE]}]",
       "failed to applying configuration: failed to add users: failed to add user \"a@b.c\": failed to get role "
       "\"NOPE\": failed to get role by name \"NOPE\": role not found"},
  };
  for (const Case& c : cases) {
    const core::RunOutcome run = apply(c.provisioning);
    EXPECT_EQ(run.status, 1) << c.provisioning << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.output)) << c.provisioning;
  }
}

// Calls RunInstaller directly because apply() would create its file first; nothing writes
// none.yml.
TEST_F(ApplyConfigTest, AMissingFileIsReported) {
  const core::RunOutcome run = RunInstaller({"-apply-config", dir_ / "none.yml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("failed to read config for applying configuration: open " + (dir_ / "none.yml") +
                                    ": no such file or directory"));
}

}  // namespace
}  // namespace mivra
