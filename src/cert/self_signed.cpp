#include "cert/self_signed.h"

#include <ctime>

#include "cert/certificate_files.h"
#include "cert/crypto.h"

namespace mivra::cert {
namespace {

constexpr int kKeyBits = 2048;
constexpr std::time_t kValidity = 365L * 24 * 3600;

}  // namespace

core::Result<void> NewSelfSigned(const std::string& cert_path, const std::string& key_path) {
  const std::time_t now = std::time(nullptr);
  const std::time_t start = now - 3600;
  const std::string seconds = std::to_string(now);

  auto authority_key = NewRsaKey(kKeyBits);
  if (!authority_key) return std::unexpected(authority_key.error());
  const CertificateTemplate authority_template{.serial = 1,
                                               .common_name = std::string(kSelfSignedHost) + "-ca@" + seconds,
                                               .not_before = start,
                                               .not_after = start + kValidity,
                                               .dns_names = {},
                                               .is_ca = true,
                                               .key_usage = "digitalSignature,keyEncipherment,keyCertSign",
                                               .extended_key_usage = ""};
  auto authority = MakeCertificate(authority_template, authority_key->get(), {nullptr, authority_key->get()});
  if (!authority) return std::unexpected(authority.error());

  auto server_key = NewRsaKey(kKeyBits);
  if (!server_key) return std::unexpected(server_key.error());
  const CertificateTemplate server_template{.serial = 2,
                                            .common_name = std::string(kSelfSignedHost) + "@" + seconds,
                                            .not_before = start,
                                            .not_after = start + kValidity,
                                            .dns_names = {std::string(kSelfSignedHost)},
                                            .is_ca = false,
                                            .key_usage = "digitalSignature,keyEncipherment",
                                            .extended_key_usage = "serverAuth"};
  auto server = MakeCertificate(server_template, server_key->get(), {authority->get(), authority_key->get()});
  if (!server) return std::unexpected(server.error());

  auto server_pem = CertificatePem(server->get());
  if (!server_pem) return std::unexpected(server_pem.error());
  auto authority_pem = CertificatePem(authority->get());
  if (!authority_pem) return std::unexpected(authority_pem.error());
  auto key_pem = RsaPrivateKeyPem(server_key->get());
  if (!key_pem) return std::unexpected(key_pem.error());

  auto saved = SaveCertificateAndKey(cert_path, *server_pem + *authority_pem, key_path, *key_pem);
  if (!saved) return std::unexpected(saved.error().error);
  return {};
}

}  // namespace mivra::cert
