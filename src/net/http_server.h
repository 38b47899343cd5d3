// A small HTTP/1.1 server, plain or TLS, that answers through one handler callback and shuts
// down gracefully.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/http_headers.h"

namespace mivra::net {

// A request as the handler receives it.
struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
};

// The handler's answer; Content-Length is set from the body.
struct ServerResponse {
  int status = 200;
  Headers headers{};
  std::string body{};
};

// Answers one request; called from the server's threads, possibly for several requests at once.
using Handler = std::function<ServerResponse(const ServerRequest&)>;

// The certificate chain and private key of a TLS server, PEM encoded.
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

// Where and how the server listens.
struct ServerOptions {
  std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address; "::" (IPv6 and IPv4) or "0.0.0.0" for all
  std::uint16_t port = 0;             // 0 picks a free port
  std::optional<TlsIdentity> tls{};   // serve HTTPS with this identity
  int threads = 2;                    // threads running the handler
};

// A running server; it listens from Start until Shutdown or destruction.
class HttpServer {
 public:
  // Binds, listens and starts serving on threads of its own.
  static core::Result<std::unique_ptr<HttpServer>> Start(ServerOptions options, Handler handler);
  // Shuts down at once if Shutdown was not called.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port the server listens on.
  [[nodiscard]] std::uint16_t Port() const;
  // Stops accepting, closes idle connections and waits for requests in flight to be answered; when the
  // context ends first, closes the rest and returns the context's error. Returns once the threads end,
  // so a handler still running is waited for; never call it from a handler.
  core::Result<void> Shutdown(const core::Context& context);

  struct State;  // defined in http_server.cpp

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mivra::net
