// Host name lookups of the installer on a host whose /etc/nsswitch.conf names other sources after
// "files dns": the lookups stay with the hosts file and DNS, and no name service library is loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/exec.h"
#include "e2e/run_installer.h"
#include "support/fake_control_plane.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/scratch_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using mivra::testing::FakeControlPlane;
using mivra::testing::RunInstaller;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A name only the test's hosts file knows.
constexpr const char* kKnownName = "mivra-e2e.test";

class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const bool has_strace = core::Local().ExecNoLog(core::Context::Background(), {"strace", {"-V"}}).status == 0;
    MIVRA_REQUIRE_PEER(std::string(has_strace ? "" : "strace is not installed"));
    fs::create_directories(dir_ / "usr-local/mivra/certs");
    fs::copy_file(fake_.CertificateFile(), dir_ / "usr-local/mivra/certs/cert.crt");
    testing::WriteFile(dir_ / "hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kKnownName + "\n");
    // No DNS server listens on 127.0.0.1 here: a name outside the hosts file finds no answer.
    testing::WriteFile(dir_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  }

  // Logs in to the fake under `host` with the hosts line `nsswitch`, under strace; the run and the files
  // the installer opened.
  std::pair<core::RunOutcome, std::string> login(const std::string& nsswitch, const std::string& host) {
    testing::WriteFile(dir_ / "nsswitch.conf", nsswitch);
    const std::string url = fake_.Url();
    const std::string port = url.substr(url.rfind(':') + 1, url.find('/', url.rfind(':')) - url.rfind(':') - 1);
    testing::WriteFile(dir_ / "post.yml", "url: https://" + host + ":" + port +
                                              "/api/v1\nemail: " + FakeControlPlane::kEmail +
                                              "\npassword: " + FakeControlPlane::kPassword + "\n");
    const std::string trace = dir_ / "openat.trace";
    fs::remove(trace);
    const core::RunOutcome run = RunInstaller({"-apply-config", dir_ / "post.yml"},
                                              {"ASAN_OPTIONS=detect_leaks=0"},  // LeakSanitizer cannot run under strace
                                              {{dir_ / "usr-local", "/usr/local"},
                                               {dir_ / "hosts", "/etc/hosts"},
                                               {dir_ / "resolv.conf", "/etc/resolv.conf"},
                                               {dir_ / "nsswitch.conf", "/etc/nsswitch.conf"}},
                                              {"strace", "-f", "-qq", "-e", "trace=openat", "-o", trace});
    return {run, testing::ReadFile(trace)};
  }

  FakeControlPlane fake_;
  testing::ScratchDir dir_;
};

TEST_F(NameServiceTest, LookupsUseOnlyTheHostsFileAndDns) {
  // myhostname is not installed on this machine; systemd is, and glibc would load it for a name
  // that neither the hosts file nor DNS knows.
  for (const std::string nsswitch : {"hosts: files dns myhostname\n", "hosts: files dns systemd\n"}) {
    const auto [known, known_opened] = login(nsswitch, kKnownName);
    EXPECT_EQ(known.status, 0) << nsswitch << known.output;
    EXPECT_FALSE(fake_.Requests().empty()) << "the name from the hosts file reached the fake";
    EXPECT_THAT(known_opened, HasSubstr("/etc/hosts")) << "strace saw the run";
    EXPECT_THAT(known_opened, Not(HasSubstr("libnss_"))) << nsswitch;

    const auto [unknown, unknown_opened] = login(nsswitch, "nothere.invalid");
    EXPECT_EQ(unknown.status, 1) << nsswitch << unknown.output;
    EXPECT_THAT(unknown.output,
                ContainsRegex("dial tcp: lookup nothere\\.invalid: (no such host|server misbehaving|i/o timeout)"))
        << nsswitch;
    EXPECT_THAT(unknown_opened, Not(HasSubstr("libnss_"))) << nsswitch;
  }
}

}  // namespace
}  // namespace mivra
