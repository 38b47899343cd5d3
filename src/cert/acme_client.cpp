#include "cert/acme_client.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "cert/acme.h"
#include "cert/certificate_files.h"
#include "cert/challenge_server.h"
#include "cert/crypto.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/openssl_error.h"

namespace mivra::cert {
namespace {

using namespace std::chrono_literals;

// Bits of the certificate's RSA key.
constexpr int kCertificateKeyBits = 2048;
// How long the server may take to validate one authorisation.
constexpr auto kAuthorizationLimit = 3min;
// How long the server may take to issue the certificate once the order is finalised.
constexpr auto kCertificateLimit = 30s;
// Waits between two looks at a pending resource, whatever Retry-After asks for.
constexpr auto kShortestPoll = 1s;
constexpr auto kLongestPoll = 10s;
// Longest common name a certificate request may carry (RFC 5280 ub-common-name).
constexpr std::size_t kMaxCommonName = 64;

// The account user as messages show it: its e-mail address and its account, never its key.
struct AcmeUser {
  std::string Email;
  std::string Registration;  // the account URL once registered

  [[nodiscard]] std::string Text() const {
    return "{" + Email + " " + (Registration.empty() ? "<nil>" : Registration) + "}";
  }
};

// The certificate chain and its private key, both PEM.
struct Issued {
  std::string certificate_chain;
  std::string private_key;
};

// Statuses of a resource the server is still working on, and of an order that awaits the server's
// validation of its authorisations.
constexpr std::string_view kWorkingStatuses[] = {"pending", "processing", "ready"};
constexpr std::string_view kAwaitingReadyStatuses[] = {"pending"};

// Asks `fetch` again while the resource's status is one of `waiting`, waiting as the server asks
// (within bounds) in between; after `limit` fails with "acme: <what> still <status> after <limit>".
template <class Resource, class Fetch>
core::Result<Resource> pollUntilSettled(const core::Context& context, std::chrono::seconds limit,
                                        const std::string& what, std::span<const std::string_view> waiting,
                                        Fetch fetch) {
  const core::Context limited = context.WithTimeout(limit);
  std::string status = "pending";
  while (true) {
    core::Result<Resource> resource = fetch(limited);
    const bool limit_reached = limited.DeadlineExceeded() && !context.Done();
    if (!resource && !limit_reached) return resource;
    if (resource) {
      status = resource->Status;
      if (std::ranges::find(waiting, status) == waiting.end()) return resource;
    }
    const auto wait =
        resource ? std::clamp<std::chrono::seconds>(resource->RetryAfter, kShortestPoll, kLongestPoll) : kShortestPoll;
    if (limit_reached || !limited.SleepFor(wait)) {
      if (context.Done()) return std::unexpected(*context.Err());
      return std::unexpected(core::Errorf("acme: %s still %q after %v", what, status, limit));
    }
  }
}

// Ends a challenge answer when the authorisation is done with, whatever its outcome.
struct PresentedAnswer {
  ChallengeServer& server;
  std::string domain;
  std::string token;
  ~PresentedAnswer() { server.CleanUp(domain, token); }
};

// Proves control of the authorisation's identifier with the first challenge the server offers that
// one of `servers` answers.
core::Result<void> authorize(const core::Context& context, AcmeSession& session, const std::string& url,
                             const std::vector<std::unique_ptr<ChallengeServer>>& servers) {
  auto authorization = session.GetAuthorization(context, url);
  if (!authorization) return std::unexpected(authorization.error());
  const std::string domain = authorization->Identifier;
  if (authorization->Status == "valid") {
    logger::Get().Infof("[%s] acme: authorization already valid", domain);
    return {};
  }
  if (authorization->Status != "pending")
    return std::unexpected(core::Errorf("acme: authorization of %q is %s", domain, authorization->Status));

  const Challenge* chosen = nullptr;
  ChallengeServer* server = nullptr;
  std::vector<std::string> offered;
  for (const Challenge& challenge : authorization->Challenges) {
    offered.push_back(challenge.Type);
    const auto found = std::ranges::find_if(servers, [&](const auto& each) { return each->Type() == challenge.Type; });
    if (chosen == nullptr && found != servers.end()) {
      chosen = &challenge;
      server = found->get();
    }
  }
  if (chosen == nullptr) {
    return std::unexpected(
        core::Errorf("acme: none of the challenges %v offered for %q is answered here", offered, domain));
  }

  const std::string key_authorization = chosen->Token + "." + session.Key().Thumbprint();
  if (auto presented = server->Present(domain, chosen->Token, key_authorization); !presented) return presented;
  const PresentedAnswer presented{*server, domain, chosen->Token};
  logger::Get().Infof("[%s] acme: answering the %s challenge", domain, chosen->Type);
  if (auto accepted = session.AcceptChallenge(context, chosen->Url); !accepted) return accepted;

  auto settled = pollUntilSettled<Authorization>(
      context, kAuthorizationLimit, core::Sprintf("authorization of %q", domain), kWorkingStatuses,
      [&](const core::Context& each) { return session.GetAuthorization(each, url); });
  if (!settled) return std::unexpected(settled.error());
  if (settled->Status == "valid") {
    logger::Get().Infof("[%s] acme: the server validated the %s challenge", domain, chosen->Type);
    return {};
  }
  std::string reason = "no reason given";
  for (const Challenge& challenge : settled->Challenges) {
    if (challenge.Error) reason = challenge.Error->Text();
  }
  return std::unexpected(core::Errorf("acme: authorization of %q is %s: %s", domain, settled->Status, reason));
}

struct RequestFree {
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * extensions) const { sk_X509_EXTENSION_free(extensions); }
};

// The DER certificate request for `domains` signed by `key`.
core::Result<std::string> certificateRequest(const std::vector<std::string>& domains, EVP_PKEY* key) {
  const std::unique_ptr<X509_REQ, RequestFree> request(X509_REQ_new());
  auto names = DnsNamesExtension(domains);
  if (!names) return std::unexpected(names.error());
  const std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(sk_X509_EXTENSION_new_null());
  if (!request || !extensions || sk_X509_EXTENSION_push(extensions.get(), names->get()) == 0 ||
      X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 || X509_REQ_set_pubkey(request.get(), key) != 1 ||
      X509_REQ_add_extensions(request.get(), extensions.get()) != 1) {
    return std::unexpected(core::OpensslError("certificate request"));
  }
  // The subject alternative names are what counts; a name too long for a common name goes without one.
  if (domains.front().size() <= kMaxCommonName) {
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    const auto* common_name = reinterpret_cast<const unsigned char*>(domains.front().c_str());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, common_name, -1, -1, 0) != 1)
      return std::unexpected(core::OpensslError("certificate request"));
  }
  if (X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0)
    return std::unexpected(core::OpensslError("certificate request signing"));
  unsigned char* der = nullptr;
  const int size = i2d_X509_REQ(request.get(), &der);
  if (size <= 0) return std::unexpected(core::OpensslError("certificate request encoding"));
  std::string encoded(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return encoded;
}

// Orders a certificate for `domains`, proves control of each, and downloads the certificate with its
// issuer chain together with the new key it certifies.
core::Result<Issued> obtain(const core::Context& context, AcmeSession& session, const std::vector<std::string>& domains,
                            const std::vector<std::unique_ptr<ChallengeServer>>& servers) {
  logger::Get().Infof("acme: ordering a certificate for %q", domains);
  auto order = session.NewOrder(context, domains);
  if (!order) return std::unexpected(order.error());
  for (const std::string& url : order->Authorizations) {
    if (auto authorized = authorize(context, session, url, servers); !authorized)
      return std::unexpected(authorized.error());
  }

  // Some servers move the order to ready a while after its last authorisation became valid.
  const auto fetchOrder = [&](const core::Context& each) { return session.GetOrder(each, order->Url); };
  auto ready = pollUntilSettled<Order>(context, kAuthorizationLimit, core::Sprintf("order %q", order->Url),
                                       kAwaitingReadyStatuses, fetchOrder);
  if (!ready) return std::unexpected(ready.error());
  if (ready->Status != "ready") {
    const std::string reason = ready->Error ? ready->Error->Text() : "not ready to be finalized";
    return std::unexpected(core::Errorf("acme: order %q is %s: %s", order->Url, ready->Status, reason));
  }

  logger::Get().Infof("acme: all authorizations valid; finalizing the order with a new RSA %d key",
                      kCertificateKeyBits);
  auto key = NewRsaKey(kCertificateKeyBits);
  if (!key) return std::unexpected(key.error());
  auto request = certificateRequest(domains, key->get());
  if (!request) return std::unexpected(request.error());
  auto finalized = session.Finalize(context, *ready, *request);
  if (!finalized) return std::unexpected(finalized.error());
  if (finalized->Status != "valid") {
    finalized = pollUntilSettled<Order>(context, kCertificateLimit, core::Sprintf("order %q", order->Url),
                                        kWorkingStatuses, fetchOrder);
    if (!finalized) return std::unexpected(finalized.error());
  }
  if (finalized->Status != "valid" || finalized->Certificate.empty()) {
    const std::string reason = finalized->Error ? finalized->Error->Text() : "no certificate";
    return std::unexpected(core::Errorf("acme: order %q is %s: %s", order->Url, finalized->Status, reason));
  }

  const core::Context download = context.WithTimeout(kCertificateLimit);
  auto chain = session.DownloadCertificate(download, finalized->Certificate);
  if (!chain) return std::unexpected(chain.error());
  auto key_pem = RsaPrivateKeyPem(key->get());
  if (!key_pem) return std::unexpected(key_pem.error());
  logger::Get().Infof("acme: certificate for %q downloaded", domains);
  return Issued{std::move(*chain), std::move(*key_pem)};
}

}  // namespace

core::Result<void> AcmeClient::Validate() const {
  auto fail = [](const char* text) { return std::unexpected(core::Error(text)); };
  if (Email.empty()) return fail("email can't be empty");
  if (ServerURL.empty()) return fail("server url can't be empty");
  if (!UseHttp01 && !UseTlsAlpn01) return fail("neither http-01 nor tls-alpn-01 used");
  if (UseHttp01 && PortForHttp01 == 0) return fail("challenge port for http-01 can not be zero");
  if (UseTlsAlpn01 && PortForTlsAlpn01 == 0) return fail("challenge port for tls-alpn-01 can not be zero");
  if (OutCertPath.empty()) return fail("out certificate path can not be empty");
  if (OutPrivPath.empty()) return fail("out private ket path can not be empty");
  if (Domains.empty()) return fail("domains list can not be empty");
  return {};
}

core::Result<void> AcmeClient::IssueCertificate(const core::Context& context) const {
  if (auto valid = Validate(); !valid) return valid;

  auto key = AccountKey::Generate();
  if (!key) return std::unexpected(core::Errorf("failed to generate private key for acme user: %w", key.error()));
  AcmeUser user{Email, ""};

  auto session = AcmeSession::Open(context, ServerURL, std::move(*key));
  if (!session) {
    return std::unexpected(core::Errorf("failed to create new acme client with user '%v' for domains %q: %w",
                                        user.Text(), Domains, session.error()));
  }

  std::vector<std::unique_ptr<ChallengeServer>> servers;
  if (UseHttp01) servers.push_back(NewHttp01Server(PortForHttp01));
  if (UseTlsAlpn01) servers.push_back(NewTlsAlpn01Server(PortForTlsAlpn01));

  auto account = (*session)->NewAccount(context, Email);
  if (!account) return std::unexpected(core::Errorf("failed to register user '%v': %w", user.Text(), account.error()));
  user.Registration = *account;

  auto issued = obtain(context, **session, Domains, servers);
  servers.clear();  // the answer servers stop listening here
  if (!issued) {
    return std::unexpected(core::Errorf("failed to obtain certificate with user '%v' for domains %q: %w", user.Text(),
                                        Domains, issued.error()));
  }
  logger::Get().Infof("letsencrypt certificate successfully obtained with user '%v' for domains %q", user.Text(),
                      Domains);

  auto saved = SaveCertificateAndKey(OutCertPath, issued->certificate_chain, OutPrivPath, issued->private_key);
  if (!saved && saved.error().file == PairFile::Certificate)
    return std::unexpected(core::Errorf("failed to save certificate to file %q: %w", OutCertPath, saved.error().error));
  if (!saved)
    return std::unexpected(core::Errorf("failed to save private key to file %q: %w", OutPrivPath, saved.error().error));
  return {};
}

}  // namespace mivra::cert
