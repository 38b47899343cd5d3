// The certificate modes of the built installer: -letsencrypt against pebble, and -self-signed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/go_format.h"
#include "e2e/run_installer.h"
#include "support/missing_peer.h"
#include "support/pebble.h"

namespace mivra {
namespace {

using mivra::testing::RunInstaller;
using ::testing::HasSubstr;
using ::testing::Not;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

core::RunOutcome openssl(std::vector<std::string> args) {
  return core::Local().ExecNoLog(core::Context::Background(), core::Command{"openssl", std::move(args)});
}

TEST(CertModesTest, LetsencryptIssuesFromPebble) {
  const std::uint16_t http_port = testing::FreeTcpPort();
  const testing::Pebble pebble(http_port, testing::FreeTcpPort());
  MIVRA_REQUIRE_PEER(pebble.WhyNot());
  const std::string cert = pebble.Dir() / "cert.crt";
  const std::string key = pebble.Dir() / "priv.key";
  const std::vector<std::string> args = {"-letsencrypt",
                                         "-email",
                                         "a@b.test",
                                         "-domain",
                                         "e2e.mivra.test",
                                         "-out-cert",
                                         cert,
                                         "-out-priv",
                                         key,
                                         "-server-url",
                                         pebble.DirectoryUrl(),
                                         "-http-port",
                                         std::to_string(http_port)};
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + pebble.ListenerCaFile()};
  const core::RunOutcome run = RunInstaller(args, env);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr(R"(for domains ["e2e.mivra.test"])"));
  EXPECT_EQ(modeOf(cert), 0600u);
  EXPECT_EQ(modeOf(key), 0600u);
  const std::string roots = testing::WriteFile(pebble.Dir() / "roots.pem", pebble.RootsPem());
  const core::RunOutcome verified = openssl({"verify", "-CAfile", roots, "-untrusted", cert, cert});
  EXPECT_EQ(verified.status, 0) << verified.output;
  const core::RunOutcome names = openssl({"x509", "-in", cert, "-noout", "-ext", "subjectAltName"});
  EXPECT_THAT(names.output, HasSubstr("DNS:e2e.mivra.test"));

  // pebble's issuer is neither Let's Encrypt nor the product's own: -check-renew keeps the certificate.
  const std::string issued = testing::ReadFile(cert);
  std::vector<std::string> check = args;
  check.insert(check.begin() + 1, "-check-renew");
  const core::RunOutcome checked = RunInstaller(check, env);
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_THAT(checked.output, HasSubstr(R"(issuer is not "mivra" or "Let's Encrypt": renew false)"));
  EXPECT_EQ(testing::ReadFile(cert), issued);
}

TEST(CertModesTest, LetsencryptEndsWithStatusZeroOnFailure) {
  const core::RunOutcome missing = RunInstaller({"-letsencrypt", "-email", "x"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_THAT(missing.output,
              HasSubstr("one of required parameters is empty: email:'x' out-cert:'' out-priv:'' domain:''"));
  EXPECT_THAT(missing.output, HasSubstr("Usage of letsencrypt:"));

  const testing::ScratchDir scratch;
  const std::string url = core::Sprintf("http://127.0.0.1:%d/dir", testing::FreeTcpPort());
  const core::RunOutcome failed = RunInstaller({"-letsencrypt", "-email", "a@b.test", "-domain", "x.test", "-out-cert",
                                                scratch / "c", "-out-priv", scratch / "k", "-server-url", url});
  EXPECT_EQ(failed.status, 0) << failed.output;
  EXPECT_THAT(failed.output, HasSubstr("failed to issue letsencrypt certificate: failed to create new acme client "
                                       "with user '{a@b.test <nil>}' for domains [\"x.test\"]: "));
}

// A certificate that cannot be read or understood is reported and kept; nothing is issued.
TEST(CertModesTest, LetsencryptCheckRenewKeepsAnUnreadableOrCorruptCertificate) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // puts the certificate at the path
    std::string warning;                           // after "failed to check certificate before renew: "
  };
  const testing::ScratchDir scratch;
  const std::string cert = scratch / "cert.crt";
  const Case cases[] = {
      {"not PEM", [](const std::string& path) { testing::WriteFile(path, "not a certificate\n"); },
       core::Sprintf("failed to decode certificate %q", cert)},
      {"PEM but no certificate",
       [](const std::string& path) {
         testing::WriteFile(path, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       },
       core::Sprintf("failed to parse certificate %q: ", cert)},
      {"unreadable", [](const std::string& path) { std::filesystem::create_directory(path); },
       core::Sprintf("read %s: is a directory", cert)},
  };
  // An issuance would fail at this address and say so.
  const std::string url = core::Sprintf("http://127.0.0.1:%d/dir", testing::ClosedPort());
  for (const Case& test : cases) {
    std::filesystem::remove_all(cert);
    test.make(cert);
    const std::string before = testing::ReadFile(cert);
    const core::RunOutcome run =
        RunInstaller({"-letsencrypt", "-check-renew", "-email", "a@b.test", "-domain", "x.test", "-out-cert", cert,
                      "-out-priv", scratch / "priv.key", "-server-url", url});
    EXPECT_EQ(run.status, 0) << test.name << ": " << run.output;
    EXPECT_THAT(run.output, HasSubstr("failed to check certificate before renew: " + test.warning)) << test.name;
    EXPECT_THAT(run.output, Not(HasSubstr("acme"))) << test.name;
    EXPECT_THAT(run.output, Not(HasSubstr("failed to issue letsencrypt certificate"))) << test.name;
    EXPECT_EQ(testing::ReadFile(cert), before) << test.name;
    EXPECT_FALSE(std::filesystem::exists(scratch / "priv.key")) << test.name;
  }
}

TEST(CertModesTest, SelfSigned) {
  const testing::ScratchDir scratch;
  const std::string cert = scratch / "cert.crt";
  const std::string key = scratch / "priv.key";
  const core::RunOutcome run = RunInstaller({"-self-signed", "-out-cert", cert, "-out-priv", key});
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string chain = testing::ReadFile(cert);
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  EXPECT_EQ(chain.find(begin), 0u);
  EXPECT_NE(chain.find(begin, 1), std::string::npos);
  EXPECT_EQ(chain.find(begin, chain.find(begin, 1) + 1), std::string::npos) << "two certificates";
  EXPECT_THAT(openssl({"x509", "-in", cert, "-noout", "-ext", "subjectAltName"}).output, HasSubstr("DNS:mivra"));
  EXPECT_THAT(testing::ReadFile(key), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(modeOf(cert), 0600u);
  EXPECT_EQ(modeOf(key), 0600u);

  const core::RunOutcome failed =
      RunInstaller({"-self-signed", "-out-cert", scratch / "missing/cert.crt", "-out-priv", key});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.output, HasSubstr("failed to self-signed: open " + (scratch / "missing/cert.crt") +
                                       ": no such file or directory"));
}

}  // namespace
}  // namespace mivra
