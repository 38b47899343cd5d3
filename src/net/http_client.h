// An HTTP/1.1 client over TCP, TLS or a unix socket: one connection per request, time-outs,
// redirects on request, and HTTPS through the environment's proxy on request.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/http_headers.h"

namespace mivra::net {

// One request. A "Host" field replaces the URL's host name in the request head.
struct Request {
  std::string method = "GET";
  std::string url{};  // http://host[:port]/path?query or https://...
  Headers headers{};
  std::string body{};
};

// The body of a streamed response, read piece by piece; destroying it closes the connection.
class BodyReader {
 public:
  struct State;
  explicit BodyReader(std::unique_ptr<State> state);
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Reads up to buffer.size() bytes; 0 at the end of the body. The request's context and time-out apply.
  core::Result<std::size_t> Read(std::span<char> buffer);
  // Reads the rest of the body.
  core::Result<std::string> ReadAll();

 private:
  std::unique_ptr<State> state_;
};

// One response.
struct Response {
  int status = 0;
  std::string reason;  // the reason phrase of the status line, e.g. "Not Found"
  Headers headers;
  std::string body;                    // the whole body, unless streamed
  std::unique_ptr<BodyReader> stream;  // the body when streamed; null otherwise

  // The status line's code and reason, e.g. "404 Not Found".
  [[nodiscard]] std::string Status() const;
};

// A socket address a connection may use.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Where one connection goes.
struct DialTarget {
  std::string name;                      // for messages: "tcp 127.0.0.1:443", "unix /run/docker.sock"
  std::vector<SocketAddress> addresses;  // tried in order within the connect time-out
};

// Decides where a request's connection goes.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // The addresses for the URL's host and port.
  [[nodiscard]] virtual core::Result<DialTarget> Target(const std::string& host, std::uint16_t port) const = 0;
};

// TCP to every address of the URL's host, in the resolver's order.
std::shared_ptr<const Dialer> TcpDialer();
// The unix socket at `path` whatever the URL names; the URL's host still makes the Host field.
std::shared_ptr<const Dialer> UnixSocketDialer(std::string path);

// How a client connects and how long it waits; a zero duration means no limit.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds tls_handshake_timeout{0};
  std::chrono::milliseconds request_timeout{0};  // the whole request, redirects and body included
  std::chrono::milliseconds read_timeout{0};     // one write or read that moves no data
  bool follow_redirects = false;                 // for GET and HEAD, at most kMaxRedirects
  std::shared_ptr<const Dialer> dialer{};        // null: TcpDialer()
  std::string pinned_certificate_file{};         // empty: trust the system roots only
  bool verify_server = true;                     // false: accept any server certificate, pinned file unused
  bool https_only = false;                       // refuse http:// addresses, redirect targets included
  bool proxy_from_environment = false;           // tunnel https:// requests through HTTPS_PROXY (see below)
};

// The proxy an https:// request to `host`:`port` goes through: HTTPS_PROXY (or https_proxy), an http://
// address or host:port, unless NO_PROXY (or no_proxy) exempts the host, or it is localhost or a loopback
// address. NO_PROXY is a comma-separated list of "*", IP addresses, CIDR ranges and domain names with an
// optional port: "example.com" covers its subdomains too, ".example.com" only its subdomains. Empty: no proxy.
std::string HttpsProxyFor(const std::string& host, std::uint16_t port);

// Redirects followed at most by one request.
inline constexpr int kMaxRedirects = 10;

// Why a request failed, and whether sending it again may succeed.
struct SendError {
  core::Error error;
  bool transient = false;  // a connection, time-out or I/O failure, not a refusal or an ended context
};

// How a response body is handed over.
enum class BodyMode { Buffered, Streamed };

// An HTTP/1.1 client; each request opens and closes its own connection.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  // Sends the request and reads the response head (and the body when buffered).
  [[nodiscard]] std::expected<Response, SendError> Send(const core::Context& context, const Request& request,
                                                        BodyMode mode = BodyMode::Buffered) const;
  // Send without the retry hint.
  [[nodiscard]] core::Result<Response> Do(const core::Context& context, const Request& request,
                                          BodyMode mode = BodyMode::Buffered) const;

 private:
  ClientOptions options_;
};

}  // namespace mivra::net
