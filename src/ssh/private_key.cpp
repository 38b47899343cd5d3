/*
 * Tells whether a private key text is usable without a pass phrase, reporting a protected key with
 * its own error. ParsePrivateKey finds the first armour line and picks a path by its label: an
 * OpenSSH block is decoded here and judged by its cipher name, while any other block gets a full
 * parse by OpenSSL. The parsed key is dropped at once, so the caller learns only success or an
 * error.
 */
#include "ssh/private_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/base64.h"
#include "core/go_format.h"
#include "core/openssl_error.h"

namespace mivra::ssh {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kOpenSsh = "OPENSSH PRIVATE KEY";
// The explicit length 15 keeps the null byte that ends the magic: 14 letters plus one.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

core::Error passPhraseProtected() { return core::Error("ssh: this private key is passphrase protected"); }

// The base64 body between the armour lines of the block `key` starts with.
std::string blockBody(std::string_view key) {
  std::string body;
  const std::size_t start = key.find('\n');
  const std::size_t end = key.find("-----END ");
  // Without both armour lines the body stays empty, which then fails the magic check in
  // checkOpenSshKey.
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) return body;
  for (char letter : key.substr(start, end - start)) {
    if (letter != '\n' && letter != '\r' && letter != ' ' && letter != '\t') body += letter;
  }
  return body;
}

// The OpenSSH encoding: the magic text, then the cipher name, which is "none" when no pass phrase protects it.
core::Result<void> checkOpenSshKey(std::string_view block) {
  auto decoded = core::Base64Decode(blockBody(block));
  if (!decoded || !decoded->starts_with(kMagic) || decoded->size() < kMagic.size() + 4) {
    return std::unexpected(core::Error("ssh: invalid openssh private key format"));
  }
  std::string_view rest = std::string_view(*decoded).substr(kMagic.size());
  std::size_t length = 0;
  // The length is big-endian: the bytes 0, 0, 0, 4 give 4, the length of "none".
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
  rest.remove_prefix(4);
  if (length > rest.size()) return std::unexpected(core::Error("ssh: invalid openssh private key format"));
  if (rest.substr(0, length) != "none") return std::unexpected(passPhraseProtected());
  return {};
}

// OpenSSL calls this when it needs a pass phrase; -1 makes the read fail, where a null callback
// could prompt on the terminal.
int refusePassPhrase(char*, int, int, void*) { return -1; }

}  // namespace

core::Result<void> ParsePrivateKey(std::string_view key) {
  const std::size_t begin = key.find(kBegin);
  if (begin == std::string_view::npos) return std::unexpected(core::Error("ssh: no key found"));
  const std::string_view block = key.substr(begin);
  if (block.substr(kBegin.size()).starts_with(kOpenSsh)) return checkOpenSshKey(block);
  // Matches both the label of an encrypted PKCS#8 block and the Proc-Type header of a traditional
  // PEM key.
  if (block.find("ENCRYPTED") != std::string_view::npos) return std::unexpected(passPhraseProtected());

  // The BIO reads the caller's bytes in place, so `key` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                  &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parsed(
      PEM_read_bio_PrivateKey(input.get(), nullptr, &refusePassPhrase, nullptr), &EVP_PKEY_free);
  if (parsed == nullptr) return std::unexpected(core::OpensslError("ssh: failed to parse private key"));
  return {};
}

}  // namespace mivra::ssh
