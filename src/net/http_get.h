// Fetching documents and files over HTTP: the program's retrying client, Get and DownloadFile.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"

namespace mivra::net {

// How many times and how long a RetryableClient waits between attempts.
struct RetryPolicy {
  int retry_max = 10;                         // retries after the first attempt
  std::chrono::milliseconds wait_min{1000};   // the first wait, doubled for each further retry
  std::chrono::milliseconds wait_max{10000};  // the longest wait

  // The wait before retry number `retry` (0 for the first retry).
  [[nodiscard]] std::chrono::milliseconds Wait(int retry) const;
};

// Sends a request again after a connection failure or an answer of 500 to 599 other than 501.
class RetryableClient {
 public:
  RetryableClient(HttpClient client, RetryPolicy policy);

  // Sends until an answer needs no retry; after 1 + retry_max attempts fails with
  // "<method> <url> giving up after <n> attempts". Waits end early when the context does.
  [[nodiscard]] core::Result<Response> Do(const core::Context& context, const Request& request) const;

 private:
  HttpClient client_;
  RetryPolicy policy_;
};

// How the program's retrying client connects: 15 s to connect, 5 s for the TLS handshake, redirects
// followed, no limit on the whole request.
ClientOptions RetryableHttpOptions();

// The program's retrying client: RetryableHttpOptions, retries as `policy` says (10 retries waiting
// 1, 2, 4, 8, then 10 s).
RetryableClient RetryableHttp(RetryPolicy policy = {});

// GETs `url` through a RetryableClient with `options` and `policy`, with the header x-mivra-version
// set to the program's version.
core::Result<Response> Get(const core::Context& context, const std::string& url, RetryPolicy policy = {},
                           ClientOptions options = RetryableHttpOptions());

// Streams the body of a 200 answer to `url` into `dst` (created with bits 0666 before the umask, or
// truncated); any other status is an error naming it, and `dst` is then left as it was.
core::Result<void> DownloadFile(const core::Context& context, const std::string& url, const std::string& dst);

}  // namespace mivra::net
