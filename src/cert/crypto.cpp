#include "cert/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>

#include "core/openssl_error.h"

namespace mivra::cert {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// Everything written to a memory BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The extension `nid` from OpenSSL's configuration notation (fixed texts only, never outside input).
core::Result<ExtensionPtr> configExtension(X509V3_CTX* context, int nid, const std::string& value) {
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()));
  if (!extension) return std::unexpected(core::OpensslError(std::string("certificate extension ") + OBJ_nid2sn(nid)));
  return extension;
}

}  // namespace

core::Result<KeyPtr> NewRsaKey(int bits) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  if (!key) return std::unexpected(core::OpensslError("RSA key generation"));
  return key;
}

core::Result<KeyPtr> NewP256Key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(core::OpensslError("ECDSA key generation"));
  return key;
}

core::Result<std::string> CertificatePem(X509* certificate) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
    return std::unexpected(core::OpensslError("PEM encoding of the certificate"));
  return bioText(bio.get());
}

core::Result<std::string> RsaPrivateKeyPem(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // For an RSA key this is the PKCS #1 RSAPrivateKey structure.
  const int size = i2d_PrivateKey(key, &der);
  if (size <= 0) return std::unexpected(core::OpensslError("PKCS #1 encoding"));
  const BioPtr bio(BIO_new(BIO_s_secmem()));
  const bool encoded = bio && PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "", der, size) > 0;
  OPENSSL_clear_free(der, static_cast<std::size_t>(size));
  if (!encoded) return std::unexpected(core::OpensslError("PEM encoding of the private key"));
  return bioText(bio.get());
}

std::string Sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

core::Result<ExtensionPtr> DnsNamesExtension(const std::vector<std::string>& dns_names) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(GENERAL_NAMES_new());
  if (!names) return std::unexpected(core::OpensslError("subject alternative names"));
  for (const std::string& dns_name : dns_names) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr || ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return std::unexpected(core::OpensslError("subject alternative names"));
    }
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_IA5STRING_free(text);
      return std::unexpected(core::OpensslError("subject alternative names"));
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return std::unexpected(core::OpensslError("subject alternative names"));
    }
  }
  ExtensionPtr extension(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!extension) return std::unexpected(core::OpensslError("subject alternative names"));
  return extension;
}

core::Result<X509Ptr> MakeCertificate(const CertificateTemplate& what, EVP_PKEY* key, const Issuer& issuer,
                                      std::span<X509_EXTENSION* const> extra) {
  X509Ptr certificate(X509_new());
  if (!certificate) return std::unexpected(core::OpensslError("failed to create certificate"));
  X509* made = certificate.get();
  X509_NAME* subject = X509_get_subject_name(made);
  const auto* common_name = reinterpret_cast<const unsigned char*>(what.common_name.c_str());
  const bool named =
      what.common_name.empty() || X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, common_name, -1, -1, 0) == 1;
  if (X509_set_version(made, X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(made), what.serial) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(made), what.not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(made), what.not_after) == nullptr || X509_set_pubkey(made, key) != 1 || !named ||
      X509_set_issuer_name(made, issuer.certificate != nullptr ? X509_get_subject_name(issuer.certificate) : subject) !=
          1) {
    return std::unexpected(core::OpensslError("failed to fill in certificate"));
  }

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer.certificate != nullptr ? issuer.certificate : made, made, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> configured = {
      {NID_basic_constraints, what.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_subject_key_identifier, "hash"}};
  if (!what.key_usage.empty()) configured.emplace_back(NID_key_usage, "critical," + what.key_usage);
  if (!what.extended_key_usage.empty()) configured.emplace_back(NID_ext_key_usage, what.extended_key_usage);
  if (issuer.certificate != nullptr) configured.emplace_back(NID_authority_key_identifier, "keyid:always");
  std::vector<ExtensionPtr> owned;
  for (const auto& [nid, value] : configured) {
    auto extension = configExtension(&context, nid, value);
    if (!extension) return std::unexpected(extension.error());
    owned.push_back(std::move(*extension));
  }
  if (!what.dns_names.empty()) {
    auto extension = DnsNamesExtension(what.dns_names);
    if (!extension) return std::unexpected(extension.error());
    owned.push_back(std::move(*extension));
  }
  std::vector<X509_EXTENSION*> all;
  for (const ExtensionPtr& extension : owned) all.push_back(extension.get());
  all.insert(all.end(), extra.begin(), extra.end());
  for (X509_EXTENSION* extension : all) {
    if (X509_add_ext(made, extension, -1) != 1)
      return std::unexpected(core::OpensslError("failed to add certificate extension"));
  }
  if (X509_sign(made, issuer.key != nullptr ? issuer.key : key, EVP_sha256()) <= 0)
    return std::unexpected(core::OpensslError("failed to sign certificate"));
  return certificate;
}

}  // namespace mivra::cert
