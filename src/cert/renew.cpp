#include "cert/renew.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "cert/crypto.h"
#include "cert/self_signed.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/openssl_error.h"
#include "core/unique_fd.h"

namespace mivra::cert {
namespace {

// The marker spaces out renewal attempts to one a day.
constexpr std::time_t kMarkerLifetime = 24 * 3600;
// A certificate is renewed this long after its start of validity.
constexpr std::time_t kRenewAfter = 10 * 24 * 3600;
// What the issuer of a Let's Encrypt certificate contains.
constexpr std::string_view kLetsEncrypt = "Let's Encrypt";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The first PEM block of `text` decoded as a certificate; null when there is no PEM block.
core::Result<X509Ptr> firstCertificate(const std::string& path, const std::string& text) {
  const BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
    ERR_clear_error();  // the end of the text without a block is reported as an error
    return X509Ptr();
  }
  const unsigned char* cursor = data;
  X509Ptr certificate(d2i_X509(nullptr, &cursor, size));
  std::optional<core::Error> failure;
  if (!certificate) {
    failure = core::OpensslError("x509");
  } else if (cursor != data + size) {
    failure = core::Error("x509: trailing data");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (failure) return std::unexpected(core::Errorf("failed to parse certificate %q: %w", path, *failure));
  return certificate;
}

// The distinguished name in the comma-separated form of RFC 2253.
std::string nameText(const X509_NAME* name) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::vector<std::string> dnsNames(X509* certificate) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(general);
  return names;
}

// A certificate time in seconds since 1970 and as text: "2024-05-01 10:00:00 +0000 UTC".
struct Moment {
  std::time_t seconds = 0;
  std::string text;
};

Moment moment(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return {};
  char text[64] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000 UTC", &parts);
  return {::timegm(&parts), text};
}

// Creates the marker, or gives an existing one the current time.
core::Result<void> touchMarker(const std::string& marker) {
  const core::UniqueFd file(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.Valid()) return std::unexpected(core::SystemError("open " + marker, errno));
  if (::futimens(file.Get(), nullptr) != 0) return std::unexpected(core::SystemError("touch " + marker, errno));
  return {};
}

}  // namespace

std::string RenewMarkerPath(const std::string& cert_path) { return cert_path + "_last_renew"; }

RenewDecision IsNeedRenew(const std::string& cert_path, const std::string& domain) {
  auto& log = logger::Get();
  const std::time_t now = std::time(nullptr);
  const std::string marker = RenewMarkerPath(cert_path);
  struct stat info {};
  if (::stat(marker.c_str(), &info) == 0 && now - info.st_mtim.tv_sec < kMarkerLifetime) {
    log.Infof("certificate %q check was not expired: renew false", cert_path);
    return {false, std::nullopt};
  }
  if (::stat(cert_path.c_str(), &info) != 0 && errno == ENOENT) {
    log.Infof("certificate %q does not exists: renew true", cert_path);
    return {true, std::nullopt};
  }

  auto text = core::ReadFile(cert_path);
  if (!text) {
    log.Infof("failed to read certificate %q with %s: renew false", cert_path, text.error());
    return {false, text.error()};
  }
  auto certificate = firstCertificate(cert_path, *text);
  if (!certificate) return {false, certificate.error()};
  if (!*certificate) return {false, core::Errorf("failed to decode certificate %q", cert_path)};

  const std::string issuer = nameText(X509_get_issuer_name(certificate->get()));
  const bool self_signed = issuer.find(kSelfSignedHost) != std::string::npos;
  const bool lets_encrypt = issuer.find(kLetsEncrypt) != std::string::npos;
  if (!self_signed && !lets_encrypt) {
    log.Infof("certificate %q issuer is not %q or %q: renew false", cert_path, kSelfSignedHost, kLetsEncrypt);
    return {false, std::nullopt};
  }
  if (lets_encrypt) {
    const std::vector<std::string> names = dnsNames(certificate->get());
    if (!names.empty()) {
      log.Infof("certificate domains: %s", names);
      if (std::ranges::find(names, domain) == names.end()) {
        log.Infof("domain %q not found in certificate domains %q: renew true", domain, names);
        return {true, std::nullopt};
      }
    }
  }

  const Moment start = moment(X509_get0_notBefore(certificate->get()));
  if (now - start.seconds >= kRenewAfter) {
    if (auto touched = touchMarker(marker); !touched) return {true, touched.error()};
    log.Infof("certificate %q date is expired: renew true", cert_path);
    return {true, std::nullopt};
  }
  const Moment end = moment(X509_get0_notAfter(certificate->get()));
  log.Infof("certificate %q valid in %q and %q is not expired: renew false", cert_path, start.text, end.text);
  return {false, std::nullopt};
}

}  // namespace mivra::cert
