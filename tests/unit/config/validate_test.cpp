// Validation against real peers on loopback: an in-test DNS server as the public resolver and
// HTTP servers on free loopback ports.
#include "config/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <thread>

#include "core/go_format.h"
#include "core/logger.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/fake_dns_server.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"
#include "unit/net/net_test_support.h"

namespace mivra::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeDnsServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The in-test DNS server, asked as the public resolver; 127.0.0.1 would count as a local stub.
constexpr const char* kResolverAddress = "127.0.0.4";
// A name whose public address is not on any interface of this host: a server behind address translation.
constexpr const char* kNatName = "nat.nxt.test";

// Quick retries, so that a check that starts before its server listens costs milliseconds.
constexpr net::RetryPolicy kQuickRetries{.retry_max = 2, .wait_min = 20ms, .wait_max = 50ms};

// Resolution through the in-test server only: resolv.conf lists nothing but the local stub.
class HostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearTestLog();
    logger::Get().SetLevel(logger::Level::Debug);
  }
  void TearDown() override { logger::Get().SetLevel(logger::Level::Info); }

  // The check's options with the HTTP check on `port`.
  HostnameCheckOptions options(std::uint16_t port) const {
    return {.port = port,
            .retry = kQuickRetries,
            .resolvers = {.resolv_conf = testing::WriteFile(dir_ / "resolv.conf", "nameserver 127.0.0.53\n"),
                          .systemd_resolvers = {}},
            .dns = {.port = dns_.Port(), .timeout = 5s}};
  }

  const testing::ScratchDir dir_;
  const testing::ScopedEnv public_resolver_{"MIVRA_PUBLIC_RESOLVER", kResolverAddress};
  FakeDnsServer dns_{kResolverAddress, testing::AnsweringAddresses({{std::string(kNatName) + ".", "127.0.0.1"}})};
};

TEST_F(HostnameTest, LiteralsAreDecidedWithoutAnyLookup) {
  const std::string not_public = "%q can't be used as hostname, because it's not publicly available";
  const struct {
    const char* host;
    std::string error;  // empty: the host passes
  } cases[] = {
      {"localhost", core::Sprintf(not_public, "localhost")},
      {"my-localhost", core::Sprintf(not_public, "my-localhost")},
      {"127.0.0.1", core::Sprintf(not_public, "127.0.0.1")},
      {"172.217.1.1", core::Sprintf(not_public, "172.217.1.1")},
      {"2001:db8::1", R"(IP address "2001:db8::1" recognizes as IPv4 address)"},
      {"::1", R"(IP address "::1" recognizes as IPv4 address)"},
      {"10.1.2.3", ""},
      {"192.168.1.10", ""},
      {"::ffff:10.1.2.3", ""},  // an IPv4-mapped literal counts as IPv4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto valid = ValidateHostname(core::Context::Background(), c.host, options(testing::ClosedPort()));
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().Message();
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().Message(), c.error);
    }
  }
  EXPECT_THAT(dns_.Queries(), IsEmpty());
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("Hostname validation server")));
}

TEST_F(HostnameTest, UnknownNameFailsWithTheResolversTried) {
  const auto valid = ValidateHostname(core::Context::Background(), "missing.nxt.test", options(testing::ClosedPort()));
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().Message(), R"(failed to resolve "missing.nxt.test" with any of [127.0.0.4])");
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("Hostname validation server")));
}

TEST_F(HostnameTest, NameBehindAddressTranslationPassesTheHttpCheck) {
  const std::uint16_t port = testing::ClosedPort();
  const auto valid = ValidateHostname(core::Context::Background(), kNatName, options(port));
  ASSERT_TRUE(valid.has_value()) << valid.error().Message();

  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr(R"("nat.nxt.test" resolved to [127.0.0.1])"));
  EXPECT_THAT(log, HasSubstr("skip loopback: 127.0.0.1"));
  EXPECT_THAT(log, HasSubstr("Hostname validation server started"));
  EXPECT_THAT(log, HasSubstr(core::Sprintf("http://127.0.0.1:%d return HTTP 200: hostname_valid", port)));
  EXPECT_THAT(log, HasSubstr("Hostname validation server stopped"));
  // The server is gone once the check returns.
  const auto after =
      net::HttpClient().Do(core::Context::Background(), {"GET", core::Sprintf("http://127.0.0.1:%d/", port), {}, ""});
  EXPECT_FALSE(after.has_value());
}

TEST_F(HostnameTest, AnotherProgramOnThePortDecidesTheCheck) {
  const struct {
    const char* name;
    int status;
    const char* body;
    bool passes;
    const char* log;  // expected in the log
  } cases[] = {
      {"another body", 200, "welcome", false, "http://127.0.0.1:%d return HTTP 200: welcome"},
      {"the token whatever the status", 404, "hostname_valid", true,
       "http://127.0.0.1:%d return HTTP 404: hostname_valid"},
      {"no usable answer", 503, "busy", false,
       "failed to validate that http://nat.nxt.test is available: GET http://127.0.0.1:%d giving up after 3 attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ClearTestLog();
    auto other = net::HttpServer::Start({}, [&c](const net::ServerRequest&) {
      return net::ServerResponse{c.status, {}, c.body};
    });
    ASSERT_TRUE(other.has_value()) << other.error().Message();
    const std::uint16_t port = (*other)->Port();

    const auto valid = ValidateHostname(core::Context::Background(), kNatName, options(port));
    if (c.passes) {
      EXPECT_TRUE(valid.has_value()) << valid.error().Message();
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_THAT(valid.error().Message(),
                  StartsWith(R"(failed to validate that "nat.nxt.test" ([127.0.0.1]) is pointing on IP addresses )"
                             "of this server: ["));
    }
    const std::string log = testing::TestLogContents();
    EXPECT_THAT(log, HasSubstr("failed to start hostname validation server: "));
    EXPECT_THAT(log, HasSubstr(core::Sprintf(c.log, port)));
    EXPECT_THAT(log, Not(HasSubstr("Hostname validation server started")));
  }
}

TEST(HostnameValidationServerTest, AnswersEveryPathAndMethodUntilTheContextEnds) {
  const std::uint16_t port = testing::ClosedPort();
  const core::Context context = core::Context::Background().WithCancel();
  std::jthread server([&context, port] { startHostnameValidationServer(context, "token-1", port); });

  const net::HttpClient client;
  const std::string url = core::Sprintf("http://127.0.0.1:%d/any/path?x=1", port);
  core::Result<net::Response> response = std::unexpected(core::Error("not asked"));
  core::Poll(core::Context::Background(), 10ms, 10s, [&] {
    response = client.Do(core::Context::Background(), {"POST", url, {}, "data"});
    return response.has_value();
  });
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "token-1");

  context.Cancel();
  server = {};
  EXPECT_FALSE(client.Do(core::Context::Background(), {"GET", url, {}, ""}).has_value());
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("Hostname validation server stopped"));
}

// ---- The rules of Validate ----

// A configuration whose administrators and host pass, with this certificate pair.
Config withCertificatePair(std::string certificate, std::string key) {
  Config config = GetDefaults();
  config.Admins = {{.AuthLink = "", .Email = "admin@example.com", .Password = ""}};
  config.App.Host = "10.1.2.3";
  config.Web.HttpsSettings.ExistedCertificate = {std::move(certificate), std::move(key)};
  return config;
}

// The messages of Validate's errors.
std::vector<std::string> validate(const Config& config) {
  std::vector<std::string> messages;
  for (const core::Error& error : Validate(core::Context::Background(), config)) messages.push_back(error.Message());
  return messages;
}

// `key_pem` encrypted with a passphrase.
std::string encryptedKey(const std::string& key_pem) {
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  std::string passphrase = "secret";
  PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, passphrase.data());
  std::string pem = testing::pki_detail::bioText(out);
  BIO_free(out);
  EVP_PKEY_free(key);
  BIO_free(in);
  return pem;
}

TEST(ValidateTest, ExistedCertificateRule) {
  const testing::ScratchDir dir;
  const testing::TestIdentity ca = testing::MakeCa();
  const testing::TestIdentity leaf = testing::MakeCertificate("mivra.example", "DNS:mivra.example", &ca);
  const std::string chain = testing::WriteFile(dir / "chain.crt", leaf.certificate_pem + ca.certificate_pem);
  const std::string key = testing::WriteFile(dir / "leaf.key", leaf.key_pem);
  const std::string other_key = testing::WriteFile(dir / "ca.key", ca.key_pem);
  const std::string encrypted = testing::WriteFile(dir / "encrypted.key", encryptedKey(leaf.key_pem));
  const std::string text = testing::WriteFile(dir / "text.crt", "not a certificate\n");
  const std::string broken = testing::WriteFile(
      dir / "broken.crt", leaf.certificate_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string missing = dir / "missing.pem";
  const auto pair_error = [](const std::string& certificate, const std::string& private_key, const char* cause) {
    return core::Sprintf("failed to validate key pair %q and %q: %s", certificate, private_key, cause);
  };

  const struct {
    const char* name;
    std::string certificate;
    std::string key;
    std::string error;  // empty: the rule passes; ending with "...": the start of the message
  } cases[] = {
      {"neither", "", "", ""},
      {"a chain and its key", chain, key, ""},
      {"certificate only", chain, "", "path to existed private key file is empty"},
      {"key only", "", key, "path to existed certificate file is empty"},
      {"no certificate file", missing, key,
       core::Sprintf("path to existed certificate file is does not exists: %q", missing)},
      {"no key file", chain, missing,
       core::Sprintf("path to existed private key file is does not exists: %q", missing)},
      {"another key", chain, other_key, pair_error(chain, other_key, "private key does not match public key")},
      {"no PEM certificate", text, key, pair_error(text, key, "failed to find any PEM data in certificate input")},
      {"no PEM key", chain, chain, pair_error(chain, chain, "failed to find any PEM data in key input")},
      {"a broken second certificate", broken, key, pair_error(broken, key, "failed to parse certificate: ...")},
      {"an encrypted key", chain, encrypted, pair_error(chain, encrypted, "failed to parse private key: ...")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto messages = validate(withCertificatePair(c.certificate, c.key));
    if (c.error.empty()) {
      EXPECT_THAT(messages, IsEmpty());
    } else if (c.error.ends_with("...")) {
      ASSERT_EQ(messages.size(), 1U);
      EXPECT_THAT(messages[0], StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_THAT(messages, ElementsAre(c.error));
    }
  }
}

TEST(ValidateTest, AdminsRule) {
  Config config = withCertificatePair("", "");
  config.Admins.push_back({.AuthLink = "", .Email = "", .Password = "secret"});
  EXPECT_THAT(validate(config), ElementsAre("admin email can't be empty"));
  config.Admins.clear();
  EXPECT_THAT(validate(config), ElementsAre("admins list can't be empty"));
}

TEST(ValidateTest, EveryRuleRunsAndErrorsKeepTheRuleOrder) {
  Config config = withCertificatePair("/etc/mivra/cert.crt", "");
  config.Admins.clear();
  EXPECT_THAT(validate(config), ElementsAre("admins list can't be empty", "path to existed private key file is empty"));
  config.App.Host = "localhost";
  EXPECT_THAT(validate(config),
              ElementsAre("admins list can't be empty", "path to existed private key file is empty",
                          R"("localhost" can't be used as hostname, because it's not publicly available)"));
}

}  // namespace
}  // namespace mivra::config
