// One conversation with an ACME v2 server (RFC 8555): its directory, anti-replay nonces,
// requests signed with the account key, and the resources an issuance goes through.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cert/jws.h"
#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"

namespace mivra::cert {

// The problem type of a nonce the server refused.
inline constexpr std::string_view kBadNonceProblem = "urn:ietf:params:acme:error:badNonce";

// An error document of the server (RFC 7807).
struct Problem {
  std::string Type;
  std::string Detail;
  std::vector<std::string> Subproblems;  // "<identifier>: <type>: <detail>" for each one

  // "<type>: <detail>", then the subproblems after semicolons.
  [[nodiscard]] std::string Text() const;
};

// One way of proving control of an identifier.
struct Challenge {
  std::string Type;  // "http-01", "tls-alpn-01", ...
  std::string Url;
  std::string Token;
  std::string Status;
  std::optional<Problem> Error;  // why the server refused it
};

// The server's record of proving control of one identifier.
struct Authorization {
  std::string Status;      // "pending", "valid", "invalid", ...
  std::string Identifier;  // the domain
  std::vector<Challenge> Challenges;
  std::chrono::seconds RetryAfter{0};  // the wait the server asked for before the next poll; 0 when none
};

// An order for one certificate.
struct Order {
  std::string Url;
  std::string Status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;  // set once the order is valid
  std::optional<Problem> Error;
  std::chrono::seconds RetryAfter{0};
};

// The wait a Retry-After field among `headers` asks for at `now`, given in seconds or as an HTTP date;
// 0 when absent, unreadable or past.
std::chrono::seconds RetryAfter(const net::Headers& headers, std::chrono::system_clock::time_point now);

// A session with one ACME server under one account key.
class AcmeSession {
 public:
  // Reads the server's directory at `directory_url`.
  static core::Result<std::unique_ptr<AcmeSession>> Open(const core::Context& context, const std::string& directory_url,
                                                         AccountKey key);

  // Registers a new account for `email` with the terms of service accepted; returns the account's URL.
  core::Result<std::string> NewAccount(const core::Context& context, const std::string& email);
  // Orders a certificate for the DNS names `domains`.
  core::Result<Order> NewOrder(const core::Context& context, const std::vector<std::string>& domains);
  // Fetches an authorisation.
  core::Result<Authorization> GetAuthorization(const core::Context& context, const std::string& url);
  // Tells the server that the challenge at `url` is ready to be validated.
  core::Result<void> AcceptChallenge(const core::Context& context, const std::string& url);
  // Asks for the certificate of a ready order with the DER certificate request `csr_der`.
  core::Result<Order> Finalize(const core::Context& context, const Order& order, const std::string& csr_der);
  // Fetches an order.
  core::Result<Order> GetOrder(const core::Context& context, const std::string& url);
  // Downloads the certificate chain of a valid order as PEM, the certificate first.
  core::Result<std::string> DownloadCertificate(const core::Context& context, const std::string& url);

  // The account key requests are signed with.
  [[nodiscard]] const AccountKey& Key() const { return key_; }

 private:
  struct Directory {
    std::string NewNonce;
    std::string NewAccount;
    std::string NewOrder;
  };
  AcmeSession(net::HttpClient client, Directory directory, AccountKey key);

  // A signed POST of `payload` (empty for POST-as-GET) to `url`, sent again once with a fresh
  // nonce when the server refuses the nonce; any answer of 400 and above is an error.
  core::Result<net::Response> post(const core::Context& context, const std::string& url, const std::string& payload,
                                   const net::Headers& extra_headers = {});
  // The nonce of the last answer, or a new one from the server.
  core::Result<std::string> takeNonce(const core::Context& context);
  // Keeps the nonce an answer carried.
  void keepNonce(const net::Response& response);

  net::HttpClient client_;
  Directory directory_;
  AccountKey key_;
  std::string account_url_;  // empty until registered
  std::optional<std::string> nonce_;
};

}  // namespace mivra::cert
