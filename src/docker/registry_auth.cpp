#include "docker/registry_auth.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/strings.h"
#include "docker/aws_sigv4.h"
#include "net/http_get.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;

// The regions searched for in a reference, in this order.
constexpr std::array<std::string_view, 18> kAwsRegions = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ap-east-1",    "ap-south-1",
    "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1",
    "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-north-1",     "me-south-1",   "sa-east-1",
};

constexpr std::string_view kService = "ecr";
constexpr std::string_view kTarget = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
constexpr std::string_view kRegionPlaceholder = "{region}";
// What stands in error texts for a secret.
constexpr std::string_view kMasked = "******";
// The token service is asked again after a connection failure or a server error, briefly.
const net::RetryPolicy kTokenRetries{.retry_max = 3, .wait_min = 1s, .wait_max = 4s};

// The process-wide authorisation cache; made during start-up, so its hours count from program start.
RegistryAuthCache registryAuthAtomic;  // NOLINT(cert-err58-cpp)

std::string withRegion(std::string endpoint, std::string_view region) {
  for (std::size_t at = endpoint.find(kRegionPlaceholder); at != std::string::npos;
       at = endpoint.find(kRegionPlaceholder, at + region.size())) {
    endpoint.replace(at, kRegionPlaceholder.size(), region);
  }
  return endpoint;
}

net::RetryableClient tokenClient() {
  net::ClientOptions options;
  options.connect_timeout = 15s;
  options.tls_handshake_timeout = 5s;
  options.request_timeout = 30s;
  return net::RetryableClient(net::HttpClient(std::move(options)), kTokenRetries);
}

// `text` with every occurrence of each non-empty secret masked, longest secrets first.
std::string masked(std::string text, std::vector<std::string> secrets) {
  std::ranges::sort(secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMasked.size())) {
      text.replace(at, secret.size(), kMasked);
    }
  }
  return text;
}

// The string member `key` of a JSON object, or an empty text.
std::string stringMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The token service's refusal: status, error type and message (the secrets of the request masked).
core::Error serviceError(const net::Response& response, std::vector<std::string> secrets) {
  const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  std::string type = stringMember(body, "__type");
  type = type.substr(type.rfind('#') + 1);
  std::string message = stringMember(body, "message");
  if (message.empty()) message = stringMember(body, "Message");
  std::string text = "ecr GetAuthorizationToken: " + response.Status();
  if (!type.empty()) text += ": " + type;
  if (!message.empty()) text += ": " + message;
  if (auto id = response.headers.Get("x-amzn-RequestId")) text += " (request id: " + *id + ")";
  return core::Error(masked(std::move(text), std::move(secrets))).WithHttpStatus(response.status);
}

// The first authorisation token of a GetAuthorizationToken answer.
core::Result<std::string> firstToken(const std::string& body) {
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& error) {
    // The parser's own message quotes the text around the fault, which may be part of a token.
    return std::unexpected(
        core::Errorf("failed to decode GetAuthorizationToken answer: invalid JSON at byte %d", error.byte));
  }
  const auto data = answer.is_object() ? answer.find("authorizationData") : answer.end();
  if (data == answer.end() || !data->is_array() || data->empty()) {
    return std::unexpected(core::Error("empty list of auth data"));
  }
  return stringMember(data->front(), "authorizationToken");
}

// `value` as the inside of a JSON string, so that no character of it can end the string.
std::string jsonEscaped(const std::string& value) {
  const std::string quoted = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

RegistryAuthCache::RegistryAuthCache(Now now) : now_(std::move(now)), start_(now_()) {}

std::int64_t RegistryAuthCache::hour() const {
  return std::chrono::duration_cast<std::chrono::hours>(now_() - start_).count();
}

std::string RegistryAuthCache::Load() const {
  std::lock_guard lock(mutex_);
  return stored_hour_ == hour() ? auth_ : std::string();
}

void RegistryAuthCache::Store(std::string auth) {
  std::lock_guard lock(mutex_);
  auth_ = std::move(auth);
  stored_hour_ = hour();
}

core::Result<std::string> GetAwsRegionFromString(const std::string& text) {
  for (const std::string_view region : kAwsRegions) {
    if (text.find(region) != std::string::npos) return std::string(region);
  }
  return std::unexpected(core::Errorf("failed to find aws region from %q", text));
}

core::Result<std::string> GetEcrAuthToken(const core::Context& context, const std::string& reference) {
  auto region = GetAwsRegionFromString(reference);
  if (!region) return std::unexpected(region.error());
  const AwsCredentials credentials{settings::RegistryAccessKeyId(), settings::RegistrySecretAccessKey()};
  if (credentials.AccessKeyId.empty() || credentials.SecretAccessKey.empty()) {
    return std::unexpected(core::Error("EmptyStaticCreds: static credentials are empty"));
  }
  net::Request request{"POST",
                       withRegion(settings::RegistryTokenEndpoint(), *region),
                       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", std::string(kTarget)}},
                       "{}"};
  auto signature = SignRequest(request, credentials, *region, kService, std::chrono::system_clock::now());
  if (!signature) return std::unexpected(signature.error());
  logger::Get().Debugf("get registry token from %s", request.url);
  auto response = tokenClient().Do(context, request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return std::unexpected(
        serviceError(*response, {credentials.AccessKeyId, credentials.SecretAccessKey,
                                 request.headers.Get("Authorization").value_or(""), signature->Signature}));
  }
  return firstToken(response->body);
}

core::Result<std::string> GetRegistryAuth(const core::Context& context, const std::string& reference,
                                          RegistryAuthCache& cache) {
  if (std::string cached = cache.Load(); !cached.empty()) return cached;
  auto token = GetEcrAuthToken(context, reference);
  if (!token) return std::unexpected(token.error());
  auto decoded = core::Base64Decode(*token);
  if (!decoded) return std::unexpected(decoded.error());
  const std::vector<std::string> parts = core::Split(*decoded, ':');
  if (parts.size() != 2) {
    // The parts are the registry password: the message shows only how many there were.
    const std::vector<std::string> hidden(parts.size(), std::string(kMasked));
    return std::unexpected(core::Errorf("failed to get registry auth from token %q", hidden));
  }
  std::string auth = core::Base64Encode(
      core::Sprintf(R"({"username": "%s", "password":"%s"})", jsonEscaped(parts[0]), jsonEscaped(parts[1])));
  cache.Store(auth);
  return auth;
}

core::Result<std::string> GetRegistryAuth(const core::Context& context, const std::string& reference) {
  return GetRegistryAuth(context, reference, registryAuthAtomic);
}

}  // namespace mivra::docker
