/*
 * Generates an RSA key pair and saves it as two PEM files. NewRsaKeyPair makes the key, then
 * savePrivateKey and savePublicKey each encode it to DER and pass the bytes to writePem, which
 * wraps them in PEM and writes them to a descriptor. OpenSSL objects are held by owning types, so
 * early returns release them too. Each layer wraps the error of the one below with its own
 * context.
 */
#include "core/rsa_keys.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/go_format.h"
#include "core/openssl_error.h"
#include "core/unique_fd.h"

namespace mivra::core {
namespace {

constexpr int kKeyBits = 4096;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// DER bytes allocated by an i2d function; wiped when released, as they may hold a private key.
struct Der {
  Der() = default;
  // A copy would free the same bytes twice.
  Der(const Der&) = delete;
  Der& operator=(const Der&) = delete;
  // A failed i2d call can leave a negative size, which must not be converted: -1 would become a
  // huge length to wipe.
  ~Der() { OPENSSL_clear_free(data, size > 0 ? static_cast<std::size_t>(size) : 0); }
  unsigned char* data = nullptr;
  int size = 0;
};

Result<Key> generateKey() {
  const std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The steps run in this order and stop at the first failure, whose cause OpensslError then takes
  // from the queue.
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kKeyBits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(context.get(), 2) <= 0 || EVP_PKEY_generate(context.get(), &key) <= 0) {
    return std::unexpected(OpensslError("RSA key generation"));
  }
  return Key(key);
}

// Writes `der` to `fd` as one PEM block of `type`.
Result<void> writePem(int fd, const char* type, const Der& der) {
  // A secure-memory buffer, wiped when freed.
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", der.data, der.size) <= 0) {
    return std::unexpected(OpensslError("PEM encoding"));
  }
  char* text = nullptr;
  // The text still belongs to the BIO and is valid only while it lives, so it is written out
  // before the function returns.
  const long size = BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &text);
  return WriteAll(fd, std::string_view(text, static_cast<std::size_t>(size)));
}

Result<void> savePrivateKey(const std::string& path, EVP_PKEY* key) {
  // Because data starts as null, the i2d function allocates the buffer itself and Der takes
  // ownership of it.
  Der der;
  // For an RSA key this is the PKCS #1 RSAPrivateKey structure.
  der.size = i2d_PrivateKey(key, &der.data);
  if (der.size <= 0) {
    return std::unexpected(Errorf("failed to encode PEM file %q: %w", path, OpensslError("PKCS #1 encoding")));
  }
  // The key replaces the file whole and is readable by its owner only, whatever mode the old file had.
  std::optional<Error> encoding;
  auto saved = WriteFileAtomic(
      path, 0600,
      [&](int fd) -> Result<void> {
        auto written = writePem(fd, "RSA PRIVATE KEY", der);
        // Noted separately, so that a failure inside the callback is reported as an encoding error
        // and not as a failure to create the file. That is why encoding is tested before saved.
        if (!written) encoding = written.error();
        return written;
      },
      ModeRule::Always);
  if (encoding) return std::unexpected(Errorf("failed to encode PEM file %q: %w", path, *encoding));
  if (!saved) return std::unexpected(Errorf("failed to create file %q: %w", path, saved.error()));
  return {};
}

Result<void> savePublicKey(const std::string& path, EVP_PKEY* key) {
  Der der;
  der.size = i2d_PUBKEY(key, &der.data);
  if (der.size <= 0) {
    return std::unexpected(Errorf("failed to marshal ASN1 to %s: %w", path, OpensslError("PKIX encoding")));
  }
  // Never through a symbolic link: the file written would be another one than the path names.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file.Valid()) {
    // Saved at once, since the lstat below may overwrite errno.
    const int error = errno;
    struct stat link {};
    // ELOOP can also come from a loop of links among the parent directories, so lstat confirms
    // that the last component itself is a link before the message says so.
    const Error cause = error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)
                            ? Error(Sprintf("refusing to replace %q: it is a symbolic link", path))
                            : SystemError("open " + path, error);
    return std::unexpected(Errorf("failed to create file %q: %w", path, cause));
  }
  auto written = writePem(file.Get(), "PUBLIC KEY", der);
  // Closing can report a write error that came late, so its result counts as part of the save.
  if (written) written = file.Close();
  if (!written) return std::unexpected(Errorf("failed to encode PEM file %q: %w", path, written.error()));
  return {};
}

}  // namespace

Result<void> NewRsaKeyPair(std::string_view private_key_path, std::string_view public_key_path) {
  auto key = generateKey();
  if (!key) return std::unexpected(Errorf("failed to generate key: %w", key.error()));
  const std::string private_path(private_key_path);
  // The private key goes first: if this fails, the public key file is not touched. If the public
  // key fails afterwards, the new private key stays on disk.
  if (auto saved = savePrivateKey(private_path, key->get()); !saved) {
    return std::unexpected(Errorf("failed to save PEM private key %q: %w", private_path, saved.error()));
  }
  const std::string public_path(public_key_path);
  if (auto saved = savePublicKey(public_path, key->get()); !saved) {
    return std::unexpected(Errorf("failed to save PEM public key %q: %w", public_path, saved.error()));
  }
  return {};
}

}  // namespace mivra::core
