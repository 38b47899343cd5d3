/*
 * Checks where trusted certificates are looked up and how a pinned certificate file is installed
 * in an SSL_CTX. The tests use scratch files and set SSL_CERT_FILE and SSL_CERT_DIR themselves, so
 * the results do not depend on the machine's own certificates. No TLS handshake takes place.
 */
#include "net/tls_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"

namespace mivra::net {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteFile;

TEST(FindTrustLocationsTest, SearchOrderAndEnvironment) {
  const ScratchDir dir;
  const std::string b = WriteFile(dir / "b.crt", "b");
  const std::string c = WriteFile(dir / "c.crt", "c");
  std::filesystem::create_directory(dir / "certs");
  const std::string certs = dir / "certs";
  // Each list holds a path that does not exist and one of the wrong kind: `certs` is a directory
  // among the files, `b` a file among the directories. Skipping both leaves b and {certs}.
  const std::vector<std::string> files = {dir / "a.crt", certs, b, c};
  const std::vector<std::string> directories = {dir / "missing", b, certs};

  struct Case {
    std::string name;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    TrustLocations expected;
  };
  // A variable that is set replaces its list even if it leads nowhere: gone.crt gives "" rather
  // than b. In the colon-separated case, the missing directory and the empty parts after `certs`
  // are dropped.
  const Case cases[] = {
      {"first existing file, existing directories", std::nullopt, std::nullopt, {b, {certs}}},
      {"SSL_CERT_FILE wins", c, std::nullopt, {c, {certs}}},
      {"SSL_CERT_FILE that does not exist", dir / "gone.crt", std::nullopt, {"", {certs}}},
      {"SSL_CERT_DIR wins, colon-separated", std::nullopt, dir / "missing" + ":" + certs + "::", {b, {certs}}},
      {"empty SSL_CERT_FILE is unset", "", dir / "missing", {b, {}}},
  };
  for (const Case& test : cases) {
    std::optional<ScopedEnv> file_env;
    std::optional<ScopedEnv> dir_env;
    if (test.cert_file) file_env.emplace("SSL_CERT_FILE", *test.cert_file);
    if (test.cert_dir) dir_env.emplace("SSL_CERT_DIR", *test.cert_dir);
    // An inherited value would override the search lists, so variables the case does not use are
    // removed.
    if (!test.cert_file) ::unsetenv("SSL_CERT_FILE");
    if (!test.cert_dir) ::unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(FindTrustLocations(files, directories), test.expected) << test.name;
  }
  // Both variables are unset by now, since each ScopedEnv has restored the state the earlier cases
  // left.
  EXPECT_EQ(FindTrustLocations({}, {}), TrustLocations{}) << "nothing to search finds nothing";
}

TEST(TrustSystemRootsOrPinnedTest, TheFirstCertificateOfThePinnedFileIsRequired) {
  const ScratchDir dir;
  const ScopedEnv roots_file("SSL_CERT_FILE", WriteFile(dir / "ca.pem", testing::MakeCa().certificate_pem));
  const ScopedEnv roots_dir("SSL_CERT_DIR", dir / "no-roots-here");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {dir / "missing.pem", "failed to read pinned certificate \"" + dir / "missing.pem" + "\": open " +
                                dir / "missing.pem" + ": no such file or directory"},
      {WriteFile(dir / "key.pem", testing::MakeCa().key_pem),
       "failed to read pinned certificate \"" + dir / "key.pem" + "\": no PEM certificate found"},
  };
  for (const Case& test : cases) {
    auto trusted = TrustSystemRootsOrPinned(ctx, "localhost", test.file);
    ASSERT_FALSE(trusted.has_value());
    EXPECT_EQ(trusted.error().Message(), test.message);
  }
  // The certificate names pinned.test while the host is "localhost": installing the pin does not
  // compare them.
  const std::string good =
      WriteFile(dir / "good.pem", testing::MakeCertificate("pinned", "DNS:pinned.test").certificate_pem);
  EXPECT_TRUE(TrustSystemRootsOrPinned(ctx, "localhost", good).has_value());
  EXPECT_TRUE(TrustSystemRootsOrPinned(ctx, "localhost", good).has_value()) << "installing twice replaces the pin";
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace mivra::net
