#include "cert/self_signed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "cert/crypto.h"
#include "cert/renew.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"

namespace mivra::cert {
namespace {

using ::testing::HasSubstr;

// Every PEM block of `text` as (type, DER).
std::vector<std::pair<std::string, std::string>> pemBlocks(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &size) == 1) {
    blocks.emplace_back(name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(size)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return blocks;
}

X509Ptr parse(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

std::string commonName(X509_NAME* name) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
  return text;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(SelfSignedTest, WritesTheServerCertificateItsAuthorityAndTheKey) {
  testing::ScratchDir scratch;
  const std::string cert_path = scratch / "cert.crt";
  const std::string key_path = scratch / "priv.key";
  testing::WriteFile(cert_path, std::string(10000, '#'));  // replaced whole
  ::chmod(cert_path.c_str(), 0640);
  testing::WriteFile(key_path, "an old world-readable key\n");
  ::chmod(key_path.c_str(), 0644);
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(NewSelfSigned(cert_path, key_path).has_value());

  const auto certificates = pemBlocks(testing::ReadFile(cert_path));
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(certificates[0].first, "CERTIFICATE");
  EXPECT_EQ(certificates[1].first, "CERTIFICATE");
  const X509Ptr server = parse(certificates[0].second);
  const X509Ptr authority = parse(certificates[1].second);
  ASSERT_TRUE(server && authority);

  const std::regex server_name(R"(mivra@(\d+))");
  const std::regex authority_name(R"(mivra-ca@(\d+))");
  std::smatch match;
  const std::string server_cn = commonName(X509_get_subject_name(server.get()));
  ASSERT_TRUE(std::regex_match(server_cn, match, server_name)) << server_cn;
  EXPECT_LE(std::abs(std::stol(match[1]) - before), 5);
  EXPECT_TRUE(std::regex_match(commonName(X509_get_subject_name(authority.get())), authority_name));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(server.get()), X509_get_subject_name(authority.get())), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(authority.get()), X509_get_subject_name(authority.get())), 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(authority.get())), 1);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(server.get())), 2);

  // The authority signed the server certificate, and is one; the server certificate names "mivra".
  EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(authority.get())), 1);
  EXPECT_EQ(X509_check_ca(authority.get()), 1);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  EXPECT_EQ(X509_check_host(server.get(), "mivra", 5, 0, nullptr), 1);
  EXPECT_EQ(X509_check_purpose(server.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_get_key_usage(authority.get()), KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN);
  EXPECT_EQ(X509_get_key_usage(server.get()), KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT);

  // Valid from an hour ago for 365 days.
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(server.get()), X509_get0_notAfter(server.get())), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(seconds, 0);
  std::time_t earliest = before - 3600 - 1;
  std::time_t latest = std::time(nullptr) - 3600 + 1;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(server.get()), &earliest), 1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(server.get()), &latest), -1);

  // The key is the server certificate's, in PKCS #1, RSA 2048.
  const auto keys = pemBlocks(testing::ReadFile(key_path));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].first, "RSA PRIVATE KEY");
  const auto* cursor = reinterpret_cast<const unsigned char*>(keys[0].second.data());
  const KeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(keys[0].second.size())));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(server.get(), key.get()), 1);

  EXPECT_EQ(modeOf(cert_path), 0600u) << "the pair is written 0600 whatever the files had";
  EXPECT_EQ(modeOf(key_path), 0600u) << "a private key is never left readable by others";

  // A fresh pair needs no renewal.
  testing::ClearTestLog();
  const RenewDecision decision = IsNeedRenew(cert_path, "any.test");
  EXPECT_FALSE(decision.Renew);
  EXPECT_FALSE(decision.Err.has_value());
  EXPECT_THAT(testing::TestLogContents(), HasSubstr(" is not expired: renew false"));
}

TEST(SelfSignedTest, AFailedWriteIsReturned) {
  testing::ScratchDir scratch;
  const std::string missing = scratch / "missing";
  auto made = NewSelfSigned(missing + "/cert.crt", scratch / "priv.key");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "open " + missing + "/cert.crt: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(scratch / "priv.key")) << "the key is written after the certificate";
}

}  // namespace
}  // namespace mivra::cert
