// Issuance against pebble, which validates the challenges against our answer servers on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>

#include "cert/acme_client.h"
#include "cert/crypto.h"
#include "core/exec.h"
#include "core/go_format.h"
#include "support/missing_peer.h"
#include "support/pebble.h"
#include "support/test_log.h"

namespace mivra::cert {
namespace {

using ::testing::HasSubstr;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Runs one pebble per test, validating on ports picked free, and trusts its listener.
class AcmePebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_port_ = testing::FreeTcpPort();
    tls_port_ = testing::FreeTcpPort();
    pebble_ = std::make_unique<testing::Pebble>(http_port_, tls_port_);
    MIVRA_REQUIRE_PEER(pebble_->WhyNot());
    trust_ = std::make_unique<testing::ScopedEnv>("SSL_CERT_FILE", pebble_->ListenerCaFile());
    testing::ClearTestLog();
  }

  AcmeClient client(std::vector<std::string> domains) const {
    return AcmeClient{.Email = "admin@mivra.test",
                      .ServerURL = pebble_->DirectoryUrl(),
                      .UseHttp01 = false,
                      .UseTlsAlpn01 = false,
                      .PortForHttp01 = http_port_,
                      .PortForTlsAlpn01 = tls_port_,
                      .OutCertPath = pebble_->Dir() / "cert.crt",
                      .OutPrivPath = pebble_->Dir() / "priv.key",
                      .Domains = std::move(domains)};
  }

  // Checks the written pair: the chain verifies against pebble's root, names `domains`, and the key is its own.
  void expectIssued(const AcmeClient& issued, const std::vector<std::string>& domains) const {
    EXPECT_EQ(modeOf(issued.OutCertPath), 0600u);
    EXPECT_EQ(modeOf(issued.OutPrivPath), 0600u);
    const std::string roots = testing::WriteFile(pebble_->Dir() / "roots.pem", pebble_->RootsPem());
    const core::RunOutcome verified = core::Local().ExecNoLog(
        core::Context::Background(),
        core::Command{"openssl", {"verify", "-CAfile", roots, "-untrusted", issued.OutCertPath, issued.OutCertPath}});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_THAT(verified.output, HasSubstr(": OK"));

    const std::string chain = testing::ReadFile(issued.OutCertPath);
    BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
    X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    X509Ptr intermediate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(certificate);
    EXPECT_TRUE(intermediate) << "the issuer chain follows the certificate";
    for (const std::string& domain : domains)
      EXPECT_EQ(X509_check_host(certificate.get(), domain.c_str(), domain.size(), 0, nullptr), 1) << domain;

    const std::string key_pem = testing::ReadFile(issued.OutPrivPath);
    EXPECT_THAT(key_pem, ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    const KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
  }

  std::uint16_t http_port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::unique_ptr<testing::Pebble> pebble_;
  std::unique_ptr<testing::ScopedEnv> trust_;
};

TEST_F(AcmePebbleTest, IssuesThroughHttp01) {
  AcmeClient issuing = client({"http01.mivra.test"});
  issuing.UseHttp01 = true;
  const auto issued = issuing.IssueCertificate(core::Context::Background());
  ASSERT_TRUE(issued.has_value()) << issued.error().Message();
  expectIssued(issuing, issuing.Domains);
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr("[http01.mivra.test] acme: the server validated the http-01 challenge"));
  EXPECT_THAT(
      log,
      ::testing::ContainsRegex(
          R"(letsencrypt certificate successfully obtained with user '\{admin@mivra.test https://127.0.0.1:[0-9]+/my-account/[^ ]+\}' for domains \["http01.mivra.test"\])"));
}

TEST_F(AcmePebbleTest, IssuesThroughTlsAlpn01ForTwoNames) {
  // Each name is validated with its own certificate, chosen by the name the validation asks for.
  AcmeClient issuing = client({"alpn.mivra.test", "www.alpn.mivra.test"});
  issuing.UseTlsAlpn01 = true;
  const auto issued = issuing.IssueCertificate(core::Context::Background());
  ASSERT_TRUE(issued.has_value()) << issued.error().Message();
  expectIssued(issuing, issuing.Domains);
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr("[www.alpn.mivra.test] acme: the server validated the tls-alpn-01 challenge"));
}

TEST_F(AcmePebbleTest, ARefusedChallengeLeavesTheFilesAlone) {
  AcmeClient issuing = client({"refused.mivra.test"});
  issuing.UseHttp01 = true;
  issuing.PortForHttp01 = testing::FreeTcpPort();  // not where pebble looks: its validation finds no server
  testing::WriteFile(issuing.OutCertPath, "old certificate");
  const auto issued = issuing.IssueCertificate(core::Context::Background());
  ASSERT_FALSE(issued.has_value());
  EXPECT_THAT(
      issued.error().Message(),
      ::testing::MatchesRegex(
          R"(failed to obtain certificate with user '\{admin@mivra.test https://127.0.0.1:[0-9]+/my-account/[^ ]+\}' for domains \["refused.mivra.test"\]: acme: authorization of "refused.mivra.test" is invalid: urn:ietf:params:acme:error:connection: .*)"));
  EXPECT_EQ(testing::ReadFile(issuing.OutCertPath), "old certificate");
  EXPECT_FALSE(std::filesystem::exists(issuing.OutPrivPath));
}

}  // namespace
}  // namespace mivra::cert
