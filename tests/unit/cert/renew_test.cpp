#include "cert/renew.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "cert/crypto.h"
#include "core/go_format.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"

namespace mivra::cert {
namespace {

using ::testing::HasSubstr;
constexpr std::time_t kDay = 24 * 3600;

// A PEM certificate for `dns_names`, valid from `age` ago for 90 days, issued by an authority named
// `issuer_name`.
std::string certificatePem(const std::string& issuer_name, std::time_t age, std::vector<std::string> dns_names) {
  const std::time_t start = std::time(nullptr) - age;
  auto issuer_key = NewP256Key();
  auto issuer = MakeCertificate({.serial = 1,
                                 .common_name = issuer_name,
                                 .not_before = start - kDay,
                                 .not_after = start + 365 * kDay,
                                 .dns_names = {},
                                 .is_ca = true,
                                 .key_usage = "keyCertSign",
                                 .extended_key_usage = ""},
                                issuer_key->get(), {nullptr, issuer_key->get()});
  auto key = NewP256Key();
  auto certificate = MakeCertificate({.serial = 2,
                                      .common_name = dns_names.empty() ? "server" : dns_names.front(),
                                      .not_before = start,
                                      .not_after = start + 90 * kDay,
                                      .dns_names = std::move(dns_names),
                                      .is_ca = false,
                                      .key_usage = "digitalSignature",
                                      .extended_key_usage = "serverAuth"},
                                     key->get(), {issuer->get(), issuer_key->get()});
  return *CertificatePem(certificate->get()) + *CertificatePem(issuer->get());
}

void setModificationTime(const std::string& path, std::time_t age) {
  const timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(IsNeedRenewTest, Decisions) {
  const std::string kLe = "R3, Let's Encrypt";  // the text the issuer name must contain
  struct Case {
    const char* name;
    std::string certificate;      // written to the certificate path unless empty
    std::time_t marker_age = -1;  // the age of the marker; -1 for none
    bool renew;
    bool marker_written;
    const char* log;
  };
  const Case cases[] = {
      {"marker an hour old, no certificate", "", 3600, false, false, "check was not expired: renew false"},
      {"marker a day old, no certificate", "", kDay + 60, true, false, "does not exists: renew true"},
      {"no certificate", "", -1, true, false, "does not exists: renew true"},
      {"Let's Encrypt, 3 days, other domain", certificatePem(kLe, 3 * kDay, {"other.test", "www.other.test"}), -1, true,
       false, R"(domain "a.test" not found in certificate domains ["other.test" "www.other.test"]: renew true)"},
      {"Let's Encrypt, 3 days, this domain", certificatePem(kLe, 3 * kDay, {"www.a.test", "a.test"}), -1, false, false,
       "is not expired: renew false"},
      {"Let's Encrypt, 11 days, this domain", certificatePem(kLe, 11 * kDay, {"a.test"}), -1, true, true,
       "date is expired: renew true"},
      {"self-signed, 11 days", certificatePem("mivra-ca@1700000000", 11 * kDay, {"mivra"}), -1, true, true,
       "date is expired: renew true"},
      {"self-signed, 9 days, other name", certificatePem("mivra-ca@1700000000", 9 * kDay, {"mivra"}), -1, false, false,
       "is not expired: renew false"},
      {"self-signed, 11 days, marker a day old", certificatePem("mivra-ca@1700000000", 11 * kDay, {"mivra"}), kDay + 60,
       true, true, "date is expired: renew true"},
      {"another issuer, a year old", certificatePem("Example Corp CA", 365 * kDay, {"a.test"}), -1, false, false,
       R"(issuer is not "mivra" or "Let's Encrypt": renew false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir scratch;
    const std::string path = scratch / "cert.crt";
    const std::string marker = path + "_last_renew";
    if (!c.certificate.empty()) testing::WriteFile(path, c.certificate);
    if (c.marker_age >= 0) {
      testing::WriteFile(marker, "");
      setModificationTime(marker, c.marker_age);
    }
    testing::ClearTestLog();

    const RenewDecision decision = IsNeedRenew(path, "a.test");
    EXPECT_EQ(decision.Renew, c.renew);
    EXPECT_FALSE(decision.Err.has_value()) << decision.Err->Message();
    EXPECT_THAT(testing::TestLogContents(), HasSubstr(c.log));
    struct stat info {};
    const bool fresh_marker = ::stat(marker.c_str(), &info) == 0 && std::time(nullptr) - info.st_mtim.tv_sec < 60;
    EXPECT_EQ(fresh_marker, c.marker_written);
    if (c.marker_written && c.marker_age < 0) {
      EXPECT_EQ(modeOf(marker), 0600u);
    }
  }
}

TEST(IsNeedRenewTest, TheNotExpiredLineShowsTheValidity) {
  testing::ScratchDir scratch;
  const std::string path = scratch / "cert.crt";
  testing::WriteFile(path, certificatePem("mivra-ca@1", 0, {"mivra"}));
  testing::ClearTestLog();
  EXPECT_FALSE(IsNeedRenew(path, "a.test").Renew);
  EXPECT_THAT(testing::TestLogContents(),
              ::testing::ContainsRegex(core::Sprintf("certificate %q valid in \"[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                     "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000 UTC\" and \"[^\"]+ \\+0000 "
                                                     "UTC\" is not expired: renew false",
                                                     path)));
}

TEST(IsNeedRenewTest, Failures) {
  testing::ScratchDir scratch;
  const std::string path = scratch / "cert.crt";

  testing::WriteFile(path, "this is not PEM\n");
  RenewDecision decision = IsNeedRenew(path, "a.test");
  EXPECT_FALSE(decision.Renew);
  ASSERT_TRUE(decision.Err.has_value());
  EXPECT_EQ(decision.Err->Message(), core::Sprintf("failed to decode certificate %q", path));

  testing::WriteFile(path, "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n");
  decision = IsNeedRenew(path, "a.test");
  EXPECT_FALSE(decision.Renew);
  ASSERT_TRUE(decision.Err.has_value());
  EXPECT_THAT(decision.Err->Message(),
              ::testing::StartsWith(core::Sprintf("failed to parse certificate %q: x509: ", path)));

  // A directory where the certificate should be cannot be read.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  testing::ClearTestLog();
  decision = IsNeedRenew(path, "a.test");
  EXPECT_FALSE(decision.Renew);
  ASSERT_TRUE(decision.Err.has_value());
  EXPECT_EQ(decision.Err->Message(), "read " + path + ": is a directory");
  EXPECT_THAT(
      testing::TestLogContents(),
      HasSubstr(core::Sprintf("failed to read certificate %q with read %s: is a directory: renew false", path, path)));
  std::filesystem::remove(path);

  // The renewal still goes ahead when the marker cannot be written.
  const std::string marker = path + "_last_renew";
  testing::WriteFile(path, certificatePem("mivra-ca@1", 11 * kDay, {"mivra"}));
  std::filesystem::create_directory(marker);
  setModificationTime(marker, 2 * kDay);
  decision = IsNeedRenew(path, "a.test");
  EXPECT_TRUE(decision.Renew);
  ASSERT_TRUE(decision.Err.has_value());
  EXPECT_EQ(decision.Err->Message(), "open " + marker + ": is a directory");
}

}  // namespace
}  // namespace mivra::cert
