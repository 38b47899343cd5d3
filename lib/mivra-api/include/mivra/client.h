// The client of the control plane's REST API: login, the request core with its retries and
// status rules, and the services that group the endpoints by resource.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "mivra/compute_resources.h"
#include "mivra/http_error.h"
#include "mivra/ip_blocks.h"
#include "mivra/logger.h"
#include "mivra/plans.h"
#include "mivra/roles.h"
#include "mivra/storage.h"
#include "mivra/users.h"
#include "net/http_client.h"

namespace mivra {

// Attempts a request may ever make, whatever Client::Retries says.
inline constexpr int kMaxRetries = 10;
// The message when kMaxRetries attempts were made.
inline constexpr std::string_view kMaxRetriesReached = "exceeded retry limit";
// The User-Agent of every request.
inline constexpr std::string_view kUserAgent = "mivra-api-client/1.0 (installer)";

// The token obtained at login.
struct Credentials {
  std::string AccessToken;
  std::string TokenType;
  std::string ExpiresAt;
};

class Client;

// Obtains the credentials of a new client.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Logs `client` in and returns its credentials.
  [[nodiscard]] virtual core::Result<Credentials> Authenticate(const core::Context& context,
                                                               const Client& client) const = 0;
};

// Logs in with an e-mail address and a password (POST auth/login).
class EmailAndPasswordAuthenticator final : public Authenticator {
 public:
  EmailAndPasswordAuthenticator(std::string email, std::string password)
      : Email(std::move(email)), Password(std::move(password)) {}

  [[nodiscard]] core::Result<Credentials> Authenticate(const core::Context& context,
                                                       const Client& client) const override;

  std::string Email;
  std::string Password;
};

// Changes a new client before it logs in.
using ClientOption = std::function<void(Client&)>;

// Sends the client's debug and error lines to `logger`.
ClientOption WithLogger(std::shared_ptr<Logger> logger);
// Also accepts a server whose certificate is byte for byte the first certificate of the PEM file
// `certificate_file`, beside servers that verify against the system's roots.
ClientOption WithTrustedCertificate(std::string certificate_file);

// A client for the API at `base_url` (ending in "/"), with the options applied in order and logged in
// through `authenticator`; a failed login leaves no client and returns the login's error.
core::Result<std::unique_ptr<Client>> NewClient(const core::Context& context, std::string base_url,
                                                const Authenticator& authenticator,
                                                const std::vector<ClientOption>& options = {});

// A logged-in client; several threads may send requests through it at once.
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string BaseURL;  // the API root, ending in "/"
  std::string UserAgent{kUserAgent};
  mivra::Credentials Credentials;
  std::map<std::string, std::vector<std::string>> Headers;  // sent with every request
  net::HttpClient HTTPClient;                               // 35 s per attempt
  std::shared_ptr<mivra::Logger> Logger;
  int Retries = 5;  // attempts per request for transport failures and 502 answers

  ComputeResourcesService ComputeResources{*this};
  IPBlocksService IPBlocks{*this};
  PlansService Plans{*this};
  RolesService Roles{*this};
  StorageService Storage{*this};
  UsersService Users{*this};

 private:
  friend ClientOption WithTrustedCertificate(std::string certificate_file);
  friend core::Result<std::unique_ptr<Client>> NewClient(const core::Context&, std::string, const Authenticator&,
                                                         const std::vector<ClientOption>&);
  friend class EmailAndPasswordAuthenticator;
  friend class ComputeResourcesService;
  friend class IPBlocksService;
  friend class PlansService;
  friend class RolesService;
  friend class StorageService;
  friend class UsersService;

  // What a request carries besides its method and path.
  struct RequestOptions {
    const nlohmann::ordered_json* body = nullptr;  // sent as JSON
    std::map<std::string, std::string> filter{};   // query parameters
  };
  std::string trusted_certificate_file_;  // the certificate of WithTrustedCertificate

  // A body and the status it came with.
  struct Reply {
    std::string body;
    int status = 0;
  };

  explicit Client(std::string base_url);

  // Trusts the certificate of WithTrustedCertificate beside the system's roots, or only the roots with a
  // warning when its file does not exist.
  void trustCertificate();

  // Sends with retries and returns the answer; statuses of 404 and above fail with "HTTP %d: %s".
  [[nodiscard]] core::Result<Reply> request(const core::Context& context, const std::string& method,
                                            const std::string& path, const RequestOptions& options) const;
  // request, and an HTTPError unless the status is `expected`; the body.
  [[nodiscard]] core::Result<std::string> expect(const core::Context& context, const std::string& method,
                                                 const std::string& path, const RequestOptions& options,
                                                 int expected) const;
  // POST expecting 201.
  [[nodiscard]] core::Result<std::string> create(const core::Context& context, const std::string& path,
                                                 const nlohmann::ordered_json& body) const;
  // GET with query parameters expecting 200.
  [[nodiscard]] core::Result<std::string> list(const core::Context& context, const std::string& path,
                                               const std::map<std::string, std::string>& filter = {}) const;
  // GET expecting 200.
  [[nodiscard]] core::Result<std::string> get(const core::Context& context, const std::string& path) const;
  // PUT expecting 200.
  [[nodiscard]] core::Result<std::string> update(const core::Context& context, const std::string& path,
                                                 const nlohmann::ordered_json& body) const;
  // DELETE expecting 204.
  [[nodiscard]] core::Result<void> remove(const core::Context& context, const std::string& path) const;
};

}  // namespace mivra
