// AWS Signature Version 4 (HMAC-SHA256) for requests to the cloud registry's services.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace mivra::docker {

// Static credentials of a cloud account; never logged.
struct AwsCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
};

// The intermediate texts of one signature, for checking against published examples.
struct AwsSignature {
  std::string CanonicalRequest;
  std::string StringToSign;
  std::string Signature;  // lower-case hexadecimal
};

// The lower-case hexadecimal SHA-256 digest of `data`.
core::Result<std::string> HexSha256(std::string_view data);

// The raw signing key for one day ("20150830"), region and service.
core::Result<std::string> DeriveSigningKey(std::string_view secret_access_key, std::string_view date,
                                           std::string_view region, std::string_view service);

// Signs `request` for `region` and `service` at `time`: sets Host (unless present), X-Amz-Date and
// Authorization. Every header field of the request is signed; the URL's path and query must already
// be in canonical (percent-encoded) form.
core::Result<AwsSignature> SignRequest(net::Request& request, const AwsCredentials& credentials,
                                       std::string_view region, std::string_view service,
                                       std::chrono::system_clock::time_point time);

}  // namespace mivra::docker
