#include "cert/acme.h"

#include <charconv>
#include <ctime>
#include <optional>

#include "core/base64.h"
#include "core/build_info.h"
#include "core/go_format.h"
#include "core/logger.h"

namespace mivra::cert {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Limits of one request to the ACME server.
constexpr auto kConnectTimeout = 15s;
constexpr auto kTlsHandshakeTimeout = 10s;
constexpr auto kRequestTimeout = 30s;

std::string userAgent() { return "mivra-installer/" + build::Version(); }

// The request's failure as `acme: POST "url": <what>`.
core::Error requestError(const std::string& method, const std::string& url, const std::string& what) {
  return core::Errorf("acme: %s %q: %s", method, url, what);
}

// The JSON body of an answer; text that is not JSON is an error.
core::Result<json> parseBody(const std::string& method, const std::string& url, const net::Response& response) {
  json body = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object())
    return std::unexpected(
        requestError(method, url, core::Sprintf("%s with a body that is not a JSON object", response.Status())));
  return body;
}

// The text member `name` of `object`, or empty when absent or not a text.
std::string text(const json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<Problem> parseProblem(const json& object) {
  if (!object.is_object()) return std::nullopt;
  Problem problem{text(object, "type"), text(object, "detail"), {}};
  if (const auto sub = object.find("subproblems"); sub != object.end() && sub->is_array()) {
    for (const json& each : *sub) {
      const auto identifier = each.find("identifier");
      const std::string name = identifier != each.end() && identifier->is_object() ? text(*identifier, "value") : "";
      problem.Subproblems.push_back(core::Sprintf("%s: %s: %s", name, text(each, "type"), text(each, "detail")));
    }
  }
  return problem;
}

// The moment an HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms) names.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(const std::string& text) {
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), format, &parts);
    if (end != nullptr && *end == '\0') return std::chrono::system_clock::from_time_t(::timegm(&parts));
  }
  return std::nullopt;
}

}  // namespace

std::chrono::seconds RetryAfter(const net::Headers& headers, std::chrono::system_clock::time_point now) {
  const auto field = headers.Get("Retry-After");
  if (!field) return 0s;
  long seconds = 0;
  const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), seconds);
  if (error == std::errc() && end == field->data() + field->size()) return std::chrono::seconds(std::max(0L, seconds));
  const auto when = parseHttpDate(*field);
  if (!when || *when <= now) return 0s;
  return std::chrono::ceil<std::chrono::seconds>(*when - now);
}

namespace {

// The wait the answer's Retry-After field asks for from now.
std::chrono::seconds retryAfter(const net::Response& response) {
  return RetryAfter(response.headers, std::chrono::system_clock::now());
}

Order parseOrder(const json& body, std::string url, const net::Response& response) {
  Order order{std::move(url),      text(body, "status"), {}, text(body, "finalize"), text(body, "certificate"), {},
              retryAfter(response)};
  if (const auto list = body.find("authorizations"); list != body.end() && list->is_array()) {
    for (const json& each : *list) {
      if (each.is_string()) order.Authorizations.push_back(each.get<std::string>());
    }
  }
  if (const auto error = body.find("error"); error != body.end()) order.Error = parseProblem(*error);
  return order;
}

}  // namespace

std::string Problem::Text() const {
  std::string shown = Type + ": " + Detail;
  for (const std::string& sub : Subproblems) shown += "; " + sub;
  return shown;
}

AcmeSession::AcmeSession(net::HttpClient client, Directory directory, AccountKey key)
    : client_(std::move(client)), directory_(std::move(directory)), key_(std::move(key)) {}

core::Result<std::unique_ptr<AcmeSession>> AcmeSession::Open(const core::Context& context,
                                                             const std::string& directory_url, AccountKey key) {
  net::HttpClient client(net::ClientOptions{.connect_timeout = kConnectTimeout,
                                            .tls_handshake_timeout = kTlsHandshakeTimeout,
                                            .request_timeout = kRequestTimeout});
  auto response = client.Do(context, {"GET", directory_url, {{"User-Agent", userAgent()}}, ""});
  if (!response) return std::unexpected(response.error().Wrap("acme: failed to read the directory"));
  if (response->status != 200) {
    return std::unexpected(requestError("GET", directory_url, response->Status()).WithHttpStatus(response->status));
  }
  auto body = parseBody("GET", directory_url, *response);
  if (!body) return std::unexpected(body.error());
  Directory directory{text(*body, "newNonce"), text(*body, "newAccount"), text(*body, "newOrder")};
  if (directory.NewNonce.empty() || directory.NewAccount.empty() || directory.NewOrder.empty()) {
    return std::unexpected(requestError("GET", directory_url, "the directory lacks newNonce, newAccount or newOrder"));
  }
  return std::unique_ptr<AcmeSession>(new AcmeSession(std::move(client), std::move(directory), std::move(key)));
}

void AcmeSession::keepNonce(const net::Response& response) {
  if (auto nonce = response.headers.Get("Replay-Nonce"); nonce && !nonce->empty()) nonce_ = std::move(*nonce);
}

core::Result<std::string> AcmeSession::takeNonce(const core::Context& context) {
  if (!nonce_) {
    auto response = client_.Do(context, {"HEAD", directory_.NewNonce, {{"User-Agent", userAgent()}}, ""});
    if (!response) return std::unexpected(response.error().Wrap("acme: failed to get a nonce"));
    keepNonce(*response);
    if (!nonce_) {
      return std::unexpected(
          requestError("HEAD", directory_.NewNonce, response->Status() + " without a Replay-Nonce field"));
    }
  }
  return *std::exchange(nonce_, std::nullopt);
}

core::Result<net::Response> AcmeSession::post(const core::Context& context, const std::string& url,
                                              const std::string& payload, const net::Headers& extra_headers) {
  for (int attempt = 0;; ++attempt) {
    auto nonce = takeNonce(context);
    if (!nonce) return std::unexpected(nonce.error());
    json header = {{"nonce", *nonce}, {"url", url}};
    if (account_url_.empty()) {
      header["jwk"] = key_.Jwk();
    } else {
      header["kid"] = account_url_;
    }
    auto signed_body = key_.Sign(std::move(header), payload);
    if (!signed_body) return std::unexpected(signed_body.error());

    net::Request request{"POST", url, extra_headers, std::move(*signed_body)};
    request.headers.Set("Content-Type", "application/jose+json");
    request.headers.Set("User-Agent", userAgent());
    auto response = client_.Do(context, request);
    if (!response) return std::unexpected(response.error());
    keepNonce(*response);
    if (response->status < 400) return response;

    const json body = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    const std::optional<Problem> problem = parseProblem(body);
    if (problem && problem->Type == kBadNonceProblem && attempt == 0) {
      logger::Get().Debugf("acme: the server refused the nonce of POST %q; sending again", url);
      continue;
    }
    const std::string what = problem ? response->Status() + ": " + problem->Text() : response->Status();
    return std::unexpected(requestError("POST", url, what).WithHttpStatus(response->status));
  }
}

core::Result<std::string> AcmeSession::NewAccount(const core::Context& context, const std::string& email) {
  const json payload = {{"termsOfServiceAgreed", true}, {"contact", json::array({"mailto:" + email})}};
  auto response = post(context, directory_.NewAccount, payload.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!response) return std::unexpected(response.error());
  auto location = response->headers.Get("Location");
  if (!location || location->empty())
    return std::unexpected(requestError("POST", directory_.NewAccount, "the answer names no account"));
  account_url_ = std::move(*location);
  return account_url_;
}

core::Result<Order> AcmeSession::NewOrder(const core::Context& context, const std::vector<std::string>& domains) {
  json identifiers = json::array();
  for (const std::string& domain : domains) identifiers.push_back({{"type", "dns"}, {"value", domain}});
  const json payload = {{"identifiers", identifiers}};
  auto response = post(context, directory_.NewOrder, payload.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!response) return std::unexpected(response.error());
  auto body = parseBody("POST", directory_.NewOrder, *response);
  if (!body) return std::unexpected(body.error());
  auto location = response->headers.Get("Location");
  if (!location || location->empty())
    return std::unexpected(requestError("POST", directory_.NewOrder, "the answer names no order"));
  return parseOrder(*body, std::move(*location), *response);
}

core::Result<Authorization> AcmeSession::GetAuthorization(const core::Context& context, const std::string& url) {
  auto response = post(context, url, "");
  if (!response) return std::unexpected(response.error());
  auto body = parseBody("POST", url, *response);
  if (!body) return std::unexpected(body.error());
  Authorization authorization{text(*body, "status"), {}, {}, retryAfter(*response)};
  if (const auto identifier = body->find("identifier"); identifier != body->end() && identifier->is_object())
    authorization.Identifier = text(*identifier, "value");
  if (const auto list = body->find("challenges"); list != body->end() && list->is_array()) {
    for (const json& each : *list) {
      if (!each.is_object()) continue;
      Challenge challenge{text(each, "type"), text(each, "url"), text(each, "token"), text(each, "status"), {}};
      if (const auto error = each.find("error"); error != each.end()) challenge.Error = parseProblem(*error);
      authorization.Challenges.push_back(std::move(challenge));
    }
  }
  return authorization;
}

core::Result<void> AcmeSession::AcceptChallenge(const core::Context& context, const std::string& url) {
  auto response = post(context, url, "{}");
  if (!response) return std::unexpected(response.error());
  return {};
}

core::Result<Order> AcmeSession::Finalize(const core::Context& context, const Order& order,
                                          const std::string& csr_der) {
  const json payload = {{"csr", core::Base64UrlEncode(csr_der)}};
  auto response = post(context, order.Finalize, payload.dump());
  if (!response) return std::unexpected(response.error());
  auto body = parseBody("POST", order.Finalize, *response);
  if (!body) return std::unexpected(body.error());
  return parseOrder(*body, order.Url, *response);
}

core::Result<Order> AcmeSession::GetOrder(const core::Context& context, const std::string& url) {
  auto response = post(context, url, "");
  if (!response) return std::unexpected(response.error());
  auto body = parseBody("POST", url, *response);
  if (!body) return std::unexpected(body.error());
  return parseOrder(*body, url, *response);
}

core::Result<std::string> AcmeSession::DownloadCertificate(const core::Context& context, const std::string& url) {
  auto response = post(context, url, "", {{"Accept", "application/pem-certificate-chain"}});
  if (!response) return std::unexpected(response.error());
  if (response->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return std::unexpected(requestError("POST", url, response->Status() + " without a PEM certificate"));
  return std::move(response->body);
}

}  // namespace mivra::cert
