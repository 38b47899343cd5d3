// OpenSSL building blocks of the certificate code: owned handles, keys, PEM texts, digests and
// certificates made from scratch.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mivra::cert {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
// An owned key.
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
// An owned certificate.
using X509Ptr = std::unique_ptr<X509, X509Free>;
// An owned certificate extension.
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ExtensionFree>;

// A new RSA key of `bits` bits.
core::Result<KeyPtr> NewRsaKey(int bits);
// A new ECDSA key on the P-256 curve.
core::Result<KeyPtr> NewP256Key();

// The certificate as one PEM block of type CERTIFICATE.
core::Result<std::string> CertificatePem(X509* certificate);
// The RSA key as one PEM block of type RSA PRIVATE KEY (PKCS #1).
core::Result<std::string> RsaPrivateKeyPem(EVP_PKEY* key);

// The SHA-256 digest of `data`, 32 raw bytes.
std::string Sha256(std::string_view data);

// What a certificate made by MakeCertificate says.
struct CertificateTemplate {
  long serial = 1;
  std::string common_name;             // the subject's CN; empty for an empty subject
  std::time_t not_before = 0;          // start of validity
  std::time_t not_after = 0;           // end of validity
  std::vector<std::string> dns_names;  // subject alternative names
  bool is_ca = false;                  // basic constraints (always present and critical)
  std::string key_usage;               // OpenSSL's notation, e.g. "digitalSignature,keyEncipherment"; marked critical
  std::string extended_key_usage;      // e.g. "serverAuth"; empty for none
};

// The issuer of a certificate: its certificate (null for a self-signed one) and its key.
struct Issuer {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
};

// A version 3 certificate for `key` as `what` says, with the `extra` extensions too, signed with
// SHA-256 by `issuer`.
core::Result<X509Ptr> MakeCertificate(const CertificateTemplate& what, EVP_PKEY* key, const Issuer& issuer,
                                      std::span<X509_EXTENSION* const> extra = {});

// The subject alternative name extension listing `dns_names` as DNS names.
core::Result<ExtensionPtr> DnsNamesExtension(const std::vector<std::string>& dns_names);

}  // namespace mivra::cert
