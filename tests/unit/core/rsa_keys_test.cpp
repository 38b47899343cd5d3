#include "core/rsa_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra::core {
namespace {

using ::testing::EndsWith;
using testing::ScratchDir;
using ::testing::StartsWith;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Parses one PEM text with `read` (PEM_read_bio_PrivateKey or PEM_read_bio_PUBKEY).
template <class Reader>
Key parse(const std::string& pem, Reader read) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(read(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Each call makes a 4096-bit key, which takes seconds: the tests keep to three calls.
TEST(RsaKeysTest, WritesAPrivateAndAPublicPemFile) {
  ScratchDir scratch;
  const std::string private_path = scratch / "private.pem";
  const std::string public_path = scratch / "public.pem";
  std::ofstream(public_path) << std::string(20000, '#');  // longer than a key: a missing truncation shows
  const mode_t old_mask = ::umask(022);
  const auto made = NewRsaKeyPair(private_path, public_path);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().Message();

  const std::string private_pem = testing::ReadFile(private_path);
  const std::string public_pem = testing::ReadFile(public_path);
  EXPECT_THAT(private_pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(private_pem, EndsWith("\n-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(private_pem.find("-----BEGIN", 1), std::string::npos) << "one PEM block";
  EXPECT_THAT(public_pem, StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_THAT(public_pem, EndsWith("\n-----END PUBLIC KEY-----\n"));
  EXPECT_EQ(public_pem.find("-----BEGIN", 1), std::string::npos) << "one PEM block, the old content is gone";

  const Key private_key = parse(private_pem, PEM_read_bio_PrivateKey);
  const Key public_key = parse(public_pem, PEM_read_bio_PUBKEY);
  ASSERT_TRUE(private_key && public_key);
  EXPECT_TRUE(EVP_PKEY_is_a(private_key.get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(private_key.get()), 4096);
  EXPECT_EQ(EVP_PKEY_get_bits(public_key.get()), 4096);
  EXPECT_EQ(EVP_PKEY_eq(private_key.get(), public_key.get()), 1) << "the public key belongs to the private one";
  EXPECT_EQ(modeOf(private_path), 0600u) << "a new private key is readable by its owner only";
}

TEST(RsaKeysTest, MissingDirectoryOfThePublicKey) {
  ScratchDir scratch;
  const std::string private_path = scratch / "private.pem";
  const std::string missing = scratch / "missing/public.pem";
  std::ofstream(private_path) << std::string(20000, '#');
  ::chmod(private_path.c_str(), 0644);

  const auto made = NewRsaKeyPair(private_path, missing);

  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "failed to save PEM public key \"" + missing + "\": failed to create file \"" +
                                        missing + "\": open " + missing + ": no such file or directory");
  const std::string private_pem = testing::ReadFile(private_path);
  EXPECT_THAT(private_pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n")) << "the new private key stays written";
  EXPECT_EQ(private_pem.find('#'), std::string::npos) << "the old content is gone";
  EXPECT_EQ(modeOf(private_path), 0600u) << "a key written over a world-readable file is not world-readable";
}

TEST(RsaKeysTest, NeverWritesThroughASymbolicLink) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  std::ofstream(target) << "kept\n";
  const std::string link = scratch / "public.pem";
  std::filesystem::create_symlink(target, link);

  const auto made = NewRsaKeyPair(scratch / "private.pem", link);

  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "failed to save PEM public key \"" + link + "\": failed to create file \"" + link +
                                        "\": refusing to replace \"" + link + "\": it is a symbolic link");
  EXPECT_EQ(testing::ReadFile(target), "kept\n");
}

}  // namespace
}  // namespace mivra::core
