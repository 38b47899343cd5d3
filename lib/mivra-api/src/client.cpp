#include "mivra/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/files.h"
#include "core/go_format.h"
#include "json_records.h"

namespace mivra {
namespace {

using namespace std::chrono_literals;

// The wait after a transport failure before the next attempt.
constexpr auto kTransportRetryWait = 1s;
// What stands in the debug line for the value of a "password" or "key" field.
constexpr std::string_view kMasked = "******";

// The HTTP client of a new Client: the platform's usual connect and handshake limits, 35 s per attempt, and
// the proxy of the environment.
net::ClientOptions httpOptions() {
  net::ClientOptions options;
  options.connect_timeout = 30s;
  options.tls_handshake_timeout = 10s;
  options.request_timeout = 35s;
  options.proxy_from_environment = true;
  return options;
}

// `path` resolved against `base` as a relative reference.
std::string resolve(const std::string& base, const std::string& path) {
  if (path.starts_with('/')) {
    const std::size_t authority = base.find("://");
    const std::size_t path_start = base.find('/', authority == std::string::npos ? 0 : authority + 3);
    return base.substr(0, path_start) + path;
  }
  const std::size_t query = base.find_first_of("?#");
  const std::string base_path = base.substr(0, query);
  return base_path.substr(0, base_path.rfind('/') + 1) + path;
}

// A query component escaped as HTML forms do: unreserved characters kept, blanks as "+".
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped += c;
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return escaped;
}

// "?k=v&k2=v2" with the keys in sorted order, or nothing.
std::string encodeQuery(const std::map<std::string, std::string>& parameters) {
  std::string query;
  for (const auto& [key, value] : parameters) {
    query += query.empty() ? "?" : "&";
    query += queryEscape(key) + "=" + queryEscape(value);
  }
  return query;
}

// The value with every "password" and "key" field masked.
nlohmann::ordered_json masked(nlohmann::ordered_json value) {
  if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      item = key == "password" || key == "key" ? nlohmann::ordered_json(kMasked) : masked(std::move(item));
    }
  } else if (value.is_array()) {
    for (auto& item : value) item = masked(std::move(item));
  }
  return value;
}

// Whether two JSON keys match without regard to letter case.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void from_json(const nlohmann::json& json, Credentials& credentials) {
  core::ReadField(json, "access_token", credentials.AccessToken);
  core::ReadField(json, "token_type", credentials.TokenType);
  core::ReadField(json, "expires_at", credentials.ExpiresAt);
}

core::Error HTTPError::Error() const {
  return core::Error(core::Sprintf("HTTP %s %s returns %d status code: %s", Method, Path, HTTPCode, Message))
      .WithHttpStatus(HTTPCode);
}

HTTPError NewHTTPError(std::string method, std::string path, int status, const std::string& body) {
  HTTPError error{std::move(method), std::move(path), status, ""};
  try {
    const nlohmann::json decoded = nlohmann::json::parse(body);
    if (!decoded.is_object()) throw nlohmann::json::type_error::create(302, "the body is not an object", &decoded);
    for (const auto& [key, value] : decoded.items()) {
      if (value.is_null()) continue;
      if (sameKey(key, "method")) value.get_to(error.Method);
      if (sameKey(key, "path")) value.get_to(error.Path);
      if (sameKey(key, "http_code")) value.get_to(error.HTTPCode);
      if (sameKey(key, "message")) value.get_to(error.Message);
    }
  } catch (const nlohmann::json::exception&) {
    error.Message = body;
  }
  return error;
}

ClientOption WithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](Client& client) { client.Logger = logger; };
}

ClientOption WithTrustedCertificate(std::string certificate_file) {
  return [file = std::move(certificate_file)](Client& client) { client.trusted_certificate_file_ = file; };
}

core::Result<Credentials> EmailAndPasswordAuthenticator::Authenticate(const core::Context& context,
                                                                      const Client& client) const {
  const nlohmann::ordered_json body = {{"email", Email}, {"password", Password}};
  auto reply = client.expect(context, "POST", "auth/login", {&body}, 200);
  if (!reply) return std::unexpected(reply.error());
  auto credentials = detail::decodeData<Credentials>(*reply, "credentials");
  // The answer holds the access token: neither it nor the decoder's excerpt of it goes into the error.
  if (!credentials) return std::unexpected(core::Error("failed to decode the login answer: not the expected JSON"));
  return credentials;
}

Client::Client(std::string base_url)
    : BaseURL(std::move(base_url)), HTTPClient(httpOptions()), Logger(std::make_shared<NullLogger>()) {}

core::Result<std::unique_ptr<Client>> NewClient(const core::Context& context, std::string base_url,
                                                const Authenticator& authenticator,
                                                const std::vector<ClientOption>& options) {
  std::unique_ptr<Client> client(new Client(std::move(base_url)));
  client->Headers = {{"Accept", {"application/json"}}, {"Content-Type", {"application/json"}}};
  for (const ClientOption& option : options) option(*client);
  client->trustCertificate();
  auto credentials = authenticator.Authenticate(context, *client);
  if (!credentials) return std::unexpected(credentials.error());
  client->Credentials = std::move(*credentials);
  client->Headers["Authorization"] = {client->Credentials.TokenType + " " + client->Credentials.AccessToken};
  return client;
}

void Client::trustCertificate() {
  if (trusted_certificate_file_.empty()) return;
  net::ClientOptions options = httpOptions();
  if (core::PathExists(trusted_certificate_file_)) {
    options.pinned_certificate_file = trusted_certificate_file_;
  } else {
    Logger->Warningf("trusted certificate %q does not exist; only the system's roots are trusted",
                     trusted_certificate_file_);
  }
  HTTPClient = net::HttpClient(std::move(options));
}

core::Result<Client::Reply> Client::request(const core::Context& context, const std::string& method,
                                            const std::string& path, const RequestOptions& options) const {
  net::Request request{method, resolve(BaseURL, path) + encodeQuery(options.filter), {}, {}};
  std::string shown_body;
  if (options.body != nullptr) {
    try {
      request.body = options.body->dump();
    } catch (const nlohmann::json::exception& failure) {
      return std::unexpected(core::Error(failure.what()));
    }
    shown_body = masked(*options.body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  for (const auto& [name, values] : Headers) {
    for (const std::string& value : values) request.headers.Add(name, value);
  }
  request.headers.Set("User-Agent", UserAgent);
  Logger->Debugf("[%s] %s with body %q", method, request.url, shown_body);

  std::optional<net::Response> response;
  for (int attempt = 1; !response; ++attempt) {
    if (attempt > kMaxRetries) return std::unexpected(core::Error(std::string(kMaxRetriesReached)));
    auto sent = HTTPClient.Send(context, request, net::BodyMode::Streamed);
    if (!sent) {
      // Only a transport failure is worth another attempt: not a refused certificate, not an ended context.
      const bool again = sent.error().transient && attempt < Retries && context.SleepFor(kTransportRetryWait);
      if (again) continue;
      return std::unexpected(std::move(sent.error().error));
    }
    if (sent->status == 502) {
      if (attempt < Retries) continue;
      return std::unexpected(core::Errorf("HTTP %d", sent->status).WithHttpStatus(sent->status));
    }
    response = std::move(*sent);
  }

  auto body = response->stream->ReadAll();
  if (!body) return std::unexpected(body.error());
  if (response->status >= 404) {
    return std::unexpected(core::Errorf("HTTP %d: %s", response->status, *body).WithHttpStatus(response->status));
  }
  return Reply{std::move(*body), response->status};
}

core::Result<std::string> Client::expect(const core::Context& context, const std::string& method,
                                         const std::string& path, const RequestOptions& options, int expected) const {
  auto reply = request(context, method, path, options);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != expected) return std::unexpected(NewHTTPError(method, path, reply->status, reply->body).Error());
  return std::move(reply->body);
}

core::Result<std::string> Client::create(const core::Context& context, const std::string& path,
                                         const nlohmann::ordered_json& body) const {
  return expect(context, "POST", path, {&body}, 201);
}

core::Result<std::string> Client::list(const core::Context& context, const std::string& path,
                                       const std::map<std::string, std::string>& filter) const {
  return expect(context, "GET", path, {nullptr, filter}, 200);
}

core::Result<std::string> Client::get(const core::Context& context, const std::string& path) const {
  return expect(context, "GET", path, {}, 200);
}

core::Result<std::string> Client::update(const core::Context& context, const std::string& path,
                                         const nlohmann::ordered_json& body) const {
  return expect(context, "PUT", path, {&body}, 200);
}

core::Result<void> Client::remove(const core::Context& context, const std::string& path) const {
  auto reply = expect(context, "DELETE", path, {}, 204);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace mivra
