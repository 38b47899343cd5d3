/*
 * Fetches URLs with GET, either into memory with retries or straight to a file in a single
 * attempt. The retrying path wraps an HttpClient in a loop that sends, sorts the outcome into
 * final or retryable, and sleeps for a growing delay between attempts. The download path bypasses
 * that loop and copies a streamed body to disk chunk by chunk. The context passed in can end
 * either path early.
 */
#include "net/http_get.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "core/build_info.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/unique_fd.h"

namespace mivra::net {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectTimeout = 15s;
constexpr std::chrono::milliseconds kTlsHandshakeTimeout = 5s;
// Piece size of a download.
constexpr std::size_t kCopyChunk = 64 * 1024;

// 501 is left out because a server that does not implement the request will not do so on a repeat.
// 4xx answers, 429 included, go back to the caller as ordinary responses.
bool isRetriedStatus(int status) { return status >= 500 && status <= 599 && status != 501; }

}  // namespace

// Doubles wait_min once per earlier retry, capped at wait_max: with 1s and 5s, retries 0 to 3 wait
// 1s, 2s, 4s and 5s. The loop stops on reaching the cap, so a high retry number cannot keep
// doubling the value.
std::chrono::milliseconds RetryPolicy::Wait(int retry) const {
  std::chrono::milliseconds wait = wait_min;
  for (int i = 0; i < retry && wait < wait_max; ++i) wait *= 2;
  return std::min(wait, wait_max);
}

RetryableClient::RetryableClient(HttpClient client, RetryPolicy policy) : client_(std::move(client)), policy_(policy) {}

core::Result<Response> RetryableClient::Do(const core::Context& context, const Request& request) const {
  // retry_max counts repeats, so 3 means four attempts; a negative value still gives one.
  const int attempts = 1 + std::max(0, policy_.retry_max);
  std::optional<core::Error> last_error;
  int last_status = 0;
  for (int attempt = 1;; ++attempt) {
    auto sent = client_.Send(context, request);
    std::string reason;
    if (sent) {
      if (!isRetriedStatus(sent->status)) return std::move(*sent);
      last_status = sent->status;
      // Only the last attempt decides the final error: a refused connection followed by a 503 is
      // reported as status 503.
      last_error.reset();
      reason = sent->Status();
    } else {
      if (!sent.error().transient) return std::unexpected(std::move(sent.error().error));
      last_error = sent.error().error;
      reason = last_error->Message();
    }
    // Checked before the sleep, so the last failure is reported without a further delay.
    if (attempt == attempts) break;
    const std::chrono::milliseconds wait = policy_.Wait(attempt - 1);
    logger::Get().Warnf("%s %s: attempt %d failed: %s; retrying in %v (%d left)", request.method, request.url, attempt,
                        reason, wait, attempts - attempt);
    // An interrupted sleep means the context ended, and its error replaces that of the failed
    // attempt.
    if (!context.SleepFor(wait)) return std::unexpected(*context.Err());
  }
  const std::string giving_up =
      core::Sprintf("%s %s giving up after %d attempts", request.method, request.url, attempts);
  if (last_error) return std::unexpected(core::Error(giving_up, *last_error));
  return std::unexpected(core::Error(giving_up).WithHttpStatus(last_status));
}

ClientOptions RetryableHttpOptions() {
  ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.tls_handshake_timeout = kTlsHandshakeTimeout;
  options.follow_redirects = true;
  return options;
}

RetryableClient RetryableHttp(RetryPolicy policy) {
  return RetryableClient(HttpClient(RetryableHttpOptions()), policy);
}

core::Result<Response> Get(const core::Context& context, const std::string& url, RetryPolicy policy,
                           ClientOptions options) {
  const Request request{"GET", url, {{"x-mivra-version", build::Version()}}, ""};
  return RetryableClient(HttpClient(std::move(options)), policy).Do(context, request);
}

core::Result<void> DownloadFile(const core::Context& context, const std::string& url, const std::string& dst) {
  ClientOptions options;
  options.follow_redirects = true;
  auto response = HttpClient(std::move(options)).Do(context, Request{"GET", url, {}, ""}, BodyMode::Streamed);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return std::unexpected(core::Errorf("bad status: %s", response->Status()).WithHttpStatus(response->status));
  }
  // Opened only after a 200, so a refused request does not truncate an existing file.
  core::UniqueFd file(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.Valid()) return std::unexpected(core::SystemError("open " + dst, errno));
  std::string chunk(kCopyChunk, '\0');
  while (true) {
    auto received = response->stream->Read(chunk);
    if (!received) return std::unexpected(received.error());
    if (*received == 0) break;
    if (auto written = core::WriteAll(file.Get(), std::string_view(chunk.data(), *received)); !written)
      return std::unexpected(core::SystemError("write " + dst, written.error().Errno().value_or(EIO)));
  }
  response->stream.reset();
  // Closing is checked because some file systems report a failed write only then.
  if (auto closed = file.Close(); !closed)
    return std::unexpected(core::SystemError("close " + dst, closed.error().Errno().value_or(EIO)));
  return {};
}

}  // namespace mivra::net
