#include "net/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <exception>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/go_format.h"
#include "core/logger.h"
#include "core/unique_fd.h"
#include "net/beast_support.h"

namespace mivra::net {
namespace {

using namespace detail;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// How often Shutdown looks whether the requests in flight are answered.
constexpr auto kShutdownPollInterval = 5ms;
// Pause after a failed accept (for example when out of descriptors) before the next one.
constexpr auto kAcceptRetryDelay = 50ms;
// Bytes asked for while a connection waits for its next request.
constexpr std::size_t kFirstReadSize = 4096;

// One accepted connection; its operations run on its own strand.
struct Session {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  bool active = false;  // a request is being read or answered; guarded by State::mutex
  // A second descriptor of the connection: Shutdown cuts the connection through it from its own
  // thread while a handler still runs on the session's strand, and it never names another file.
  core::UniqueFd cut_handle;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  template <class Step>
  auto withStream(Step&& step) {
    return tls ? step(*tls) : step(*plain);
  }
};

}  // namespace

struct HttpServer::State {
  // Registers a new connection unless the server is stopping.
  bool track(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    sessions.insert(session);
    return true;
  }

  void forget(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex);
    sessions.erase(session);
  }

  void setActive(Session& session, bool active) {
    std::lock_guard lock(mutex);
    session.active = active;
  }

  bool isStopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  bool anyActive() {
    std::lock_guard lock(mutex);
    return std::ranges::any_of(sessions, [](const auto& session) { return session->active; });
  }

  // Closes every connection, or only those waiting for a request, on their own strands. Connections
  // whose request is still being answered are cut at once: their clients see the end now, not when
  // the handler returns.
  void closeSessions(bool idle_only) {
    std::lock_guard lock(mutex);
    for (const auto& session : sessions) {
      if (!idle_only && session->active && session->cut_handle.Valid())
        ::shutdown(session->cut_handle.Get(), SHUT_RDWR);
      asio::post(session->lowest().get_executor(), [this, session, idle_only] {
        std::lock_guard inner(mutex);
        if (!idle_only || !session->active) session->lowest().close();
      });
    }
  }

  // The handler's answer; a handler that throws answers 500.
  ServerResponse answer(http::request<http::string_body>& message) {
    ServerRequest request{std::string(message.method_string()), std::string(message.target()), toHeaders(message),
                          std::move(message.body())};
    try {
      return handler(request);
    } catch (const std::exception& error) {
      logger::Get().Errorf("HTTP handler of %s %s failed: %s", request.method, request.target, error.what());
      return ServerResponse{500, {}, {}};
    }
  }

  Handler handler;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls_context;
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
  tcp::acceptor acceptor{accept_strand};
  std::uint16_t port = 0;
  std::vector<std::jthread> threads;
  std::mutex mutex;
  bool stopping = false;
  std::set<std::shared_ptr<Session>> sessions;
};

namespace {

using State = HttpServer::State;

// The response to send; the answer to a HEAD request carries the headers of its body, not the body.
http::response<http::string_body> makeResponse(ServerResponse answer, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> response;
  response.version(version);
  if (answer.status < 100 || answer.status > 999) answer = ServerResponse{500, {}, {}};
  response.result(static_cast<unsigned>(answer.status));
  if (auto copied = copyHeaders(answer.headers, response); !copied) {
    logger::Get().Errorf("HTTP handler answered with a bad header: %s", copied.error());
    response = {};
    response.version(version);
    response.result(http::status::internal_server_error);
    answer.body.clear();
  }
  response.body() = std::move(answer.body);
  response.prepare_payload();
  if (head) response.body().clear();
  response.keep_alive(keep_alive);
  return response;
}

asio::awaitable<void> serve(State& state, std::shared_ptr<Session> session) {
  boost::system::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  if (session->tls) co_await session->tls->async_handshake(asio::ssl::stream_base::server, token);

  beast::flat_buffer buffer;
  while (!error && !state.isStopping()) {
    if (buffer.size() == 0) {  // idle until the next request starts
      const std::size_t received = co_await session->withStream(
          [&](auto& stream) { return stream.async_read_some(buffer.prepare(kFirstReadSize), token); });
      buffer.commit(received);
      if (error) break;
    }
    state.setActive(*session, true);
    http::request_parser<http::string_body> parser;
    co_await session->withStream([&](auto& stream) { return http::async_read(stream, buffer, parser, token); });
    if (!error) {
      http::request<http::string_body> request = parser.release();
      const bool keep_alive = request.keep_alive() && !state.isStopping();
      const bool head = request.method() == http::verb::head;
      auto response = makeResponse(state.answer(request), request.version(), keep_alive, head);
      co_await session->withStream([&](auto& stream) { return http::async_write(stream, response, token); });
      if (!keep_alive) error = asio::error::eof;
    }
    state.setActive(*session, false);
  }
  boost::system::error_code ignored;
  session->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  session->lowest().close();
  state.forget(session);
}

asio::awaitable<void> acceptLoop(State& state) {
  boost::system::error_code error;
  while (true) {
    tcp::socket socket(asio::make_strand(state.io));
    co_await state.acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    if (!state.acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      asio::steady_timer pause(state.accept_strand, kAcceptRetryDelay);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    auto session = std::make_shared<Session>();
    session->cut_handle = core::UniqueFd(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
    if (state.tls_context) {
      session->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *state.tls_context);
    } else {
      session->plain = std::make_unique<beast::tcp_stream>(std::move(socket));
    }
    if (!state.track(session)) continue;
    asio::co_spawn(session->lowest().get_executor(), serve(state, session), [](const std::exception_ptr&) {});
  }
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  const core::Context ended = core::Context::Background().WithCancel();
  ended.Cancel();
  (void)Shutdown(ended);
}

core::Result<std::unique_ptr<HttpServer>> HttpServer::Start(ServerOptions options, Handler handler) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  boost::system::error_code error;
  const auto address = asio::ip::make_address(options.address, error);
  if (error) return std::unexpected(core::Errorf("listen tcp: invalid address %q", options.address));
  const tcp::endpoint endpoint(address, options.port);
  const std::string where = core::Sprintf("listen tcp %s", (std::ostringstream() << endpoint).str());

  if (options.tls) {
    state->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state->tls_context->use_certificate_chain(asio::buffer(options.tls->certificate_chain_pem), error);
    if (error) return std::unexpected(core::Errorf("failed to load the TLS certificate chain: %s", errorText(error)));
    state->tls_context->use_private_key(asio::buffer(options.tls->private_key_pem), asio::ssl::context::pem, error);
    if (error) return std::unexpected(core::Errorf("failed to load the TLS private key: %s", errorText(error)));
  }

  tcp::acceptor& acceptor = state->acceptor;
  auto fail = [&where](std::string_view step, const boost::system::error_code& cause) {
    return std::unexpected(core::Errorf("%s: %s: %s", where, step, errorText(cause)));
  };
  if (acceptor.open(endpoint.protocol(), error); error) return fail("socket", error);
  // "::" means every address, IPv4 included, whatever net.ipv6.bindv6only says.
  if (address.is_v6() && address.is_unspecified()) {
    if (acceptor.set_option(asio::ip::v6_only(false), error); error) return fail("setsockopt", error);
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); error) return fail("setsockopt", error);
  if (acceptor.bind(endpoint, error); error) return fail("bind", error);
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) return fail("listen", error);
  state->port = acceptor.local_endpoint().port();

  asio::co_spawn(state->accept_strand, acceptLoop(*state), [](const std::exception_ptr&) {});
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    state->threads.emplace_back([io = &state->io] {
      while (true) {
        try {
          io->run();
          return;
        } catch (...) {  // a handler's exception must not end the server's thread
        }
      }
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::uint16_t HttpServer::Port() const { return state_->port; }

core::Result<void> HttpServer::Shutdown(const core::Context& context) {
  State& state = *state_;
  if (state.threads.empty()) return {};
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
  }
  asio::post(state.accept_strand, [&state] {
    boost::system::error_code ignored;
    state.acceptor.close(ignored);
  });
  state.closeSessions(/*idle_only=*/true);
  while (state.anyActive() && context.SleepFor(kShutdownPollInterval)) {
  }
  std::optional<core::Error> unfinished;
  if (state.anyActive()) unfinished = context.Err();
  state.closeSessions(/*idle_only=*/false);
  state.threads.clear();  // joins
  if (unfinished) return std::unexpected(*unfinished);
  return {};
}

}  // namespace mivra::net
