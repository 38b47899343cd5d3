#include "docker/aws_sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "core/go_format.h"
#include "core/openssl_error.h"

namespace mivra::docker {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kScopeTerminator = "aws4_request";

std::string hexOf(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

std::span<const unsigned char> bytesOf(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

core::Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  const auto input = bytesOf(data);
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), mac.data(), &length) ==
      nullptr) {
    return std::unexpected(core::OpensslError("HMAC-SHA256"));
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// The parts of a URL that a signature covers.
struct SignedUrl {
  std::string authority;  // host[:port] as written
  std::string path;       // "/" when the URL has none
  std::string query;      // without the "?"
};

core::Result<SignedUrl> splitUrl(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(core::Errorf("no scheme in URL %q", url));
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t target_start = rest.find_first_of("/?");
  SignedUrl parts;
  parts.authority = rest.substr(0, target_start);
  if (parts.authority.empty()) return std::unexpected(core::Errorf("no host in URL %q", url));
  const std::string_view target = target_start == std::string_view::npos ? "" : rest.substr(target_start);
  const std::size_t query_start = target.find('?');
  parts.path = target.substr(0, query_start);
  if (parts.path.empty()) parts.path = "/";
  if (query_start != std::string_view::npos) parts.query = target.substr(query_start + 1);
  return parts;
}

// The query's parameters sorted by name, then value; a parameter without "=" gets an empty value.
std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> parameters;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view parameter = query.substr(0, end);
    query = end == std::string_view::npos ? "" : query.substr(end + 1);
    if (parameter.empty()) continue;
    const std::size_t equals = parameter.find('=');
    parameters.emplace_back(parameter.substr(0, equals),
                            equals == std::string_view::npos ? "" : parameter.substr(equals + 1));
  }
  std::ranges::sort(parameters);
  std::string canonical;
  for (const auto& [name, value] : parameters) {
    if (!canonical.empty()) canonical += '&';
    canonical.append(name).append("=").append(value);
  }
  return canonical;
}

// The value without leading and trailing blanks, inner runs of blanks made one space.
std::string trimmedValue(std::string_view value) {
  std::string trimmed;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !trimmed.empty();
      continue;
    }
    if (blank) trimmed += ' ';
    blank = false;
    trimmed += c;
  }
  return trimmed;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amzDate(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 17> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text.data(), length);
}

}  // namespace

core::Result<std::string> HexSha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(core::OpensslError("SHA-256"));
  }
  return hexOf(std::span(digest.data(), length));
}

core::Result<std::string> DeriveSigningKey(std::string_view secret_access_key, std::string_view date,
                                           std::string_view region, std::string_view service) {
  auto key = hmacSha256("AWS4" + std::string(secret_access_key), date);
  for (const std::string_view part : {region, service, kScopeTerminator}) {
    if (!key) break;
    key = hmacSha256(*key, part);
  }
  return key;
}

core::Result<AwsSignature> SignRequest(net::Request& request, const AwsCredentials& credentials,
                                       std::string_view region, std::string_view service,
                                       std::chrono::system_clock::time_point time) {
  auto url = splitUrl(request.url);
  if (!url) return std::unexpected(url.error().Wrap("failed to sign request"));
  const std::string date_time = amzDate(time);
  const std::string date = date_time.substr(0, 8);
  request.headers.Remove("Authorization");
  request.headers.Set("X-Amz-Date", date_time);
  if (!request.headers.Get("Host")) request.headers.Set("Host", url->authority);

  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : request.headers.Fields()) {
    auto [field, inserted] = fields.try_emplace(lowerCase(name), trimmedValue(value));
    if (!inserted) field->second += "," + trimmedValue(value);
  }
  std::string canonical_fields;
  std::string signed_names;
  for (const auto& [name, value] : fields) {
    canonical_fields += name + ":" + value + "\n";
    signed_names += (signed_names.empty() ? "" : ";") + name;
  }
  auto body_hash = HexSha256(request.body);
  if (!body_hash) return std::unexpected(body_hash.error());

  AwsSignature signature;
  signature.CanonicalRequest = request.method + "\n" + url->path + "\n" + canonicalQuery(url->query) + "\n" +
                               canonical_fields + "\n" + signed_names + "\n" + *body_hash;
  auto request_hash = HexSha256(signature.CanonicalRequest);
  if (!request_hash) return std::unexpected(request_hash.error());
  const std::string scope = core::Sprintf("%s/%s/%s/%s", date, region, service, kScopeTerminator);
  signature.StringToSign = core::Sprintf("%s\n%s\n%s\n%s", kAlgorithm, date_time, scope, *request_hash);

  auto key = DeriveSigningKey(credentials.SecretAccessKey, date, region, service);
  if (!key) return std::unexpected(key.error());
  auto mac = hmacSha256(*key, signature.StringToSign);
  if (!mac) return std::unexpected(mac.error());
  signature.Signature = hexOf(bytesOf(*mac));
  request.headers.Set("Authorization",
                      core::Sprintf("%s Credential=%s/%s, SignedHeaders=%s, Signature=%s", kAlgorithm,
                                    credentials.AccessKeyId, scope, signed_names, signature.Signature));
  return signature;
}

}  // namespace mivra::docker
