/*
 * Sends HTTP and HTTPS requests, each over a connection of its own, and returns the response whole
 * or as a stream. Send parses the URL and calls open for each hop of a redirect chain; open picks
 * the proxy and dialer, prepares TLS and drives sendRequest through run. The Exchange then passes
 * to a BodyReader state, which drives readBody the same way. The coroutines run on the calling
 * thread, in steps with their own time limits, while run watches the context. Failures carry a
 * flag telling whether another try may help.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sstream>

#include "core/go_format.h"
#include "net/beast_support.h"
#include "net/host_lookup.h"
#include "net/tls_trust.h"

namespace mivra::net {
namespace {

using namespace detail;
using namespace std::chrono_literals;
using core::Clock;
using Protocol = asio::generic::stream_protocol;
using PlainStream = beast::basic_stream<Protocol>;
using TlsStream = beast::ssl_stream<PlainStream>;

// How often a running request looks at its context for cancellation.
constexpr auto kCancelCheckInterval = 20ms;
// Largest response head accepted.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// Piece size when a body is read whole.
constexpr std::size_t kReadChunk = 64 * 1024;

// The host as written in a URL: an IPv6 address in brackets.
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// host:port with an IPv6 address in brackets.
std::string joinHostPort(const std::string& host, std::uint16_t port) {
  return bracketed(host) + ":" + std::to_string(port);
}

// A parsed http or https URL.
struct Url {
  std::string text;    // the URL as requested, for messages
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address, without brackets
  std::uint16_t port = 0;
  std::string authority;  // the Host field: the host, and the port unless it is the scheme's default
  std::string target;     // path and query
};

core::Result<Url> parseUrl(std::string_view text) {
  auto fail = [](std::string reason) { return std::unexpected(core::Error(std::move(reason))); };
  for (const char c : text) {
    // Spaces, control characters and DEL are refused up front, so a line break in a URL can't
    // reach the request line or the Host field.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return fail(core::Sprintf("net/url: invalid character %q in URL", std::string(1, c)));
  }
  Url url;
  url.text = text;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos) {
    for (const char c : text.substr(0, scheme_end))
      url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // A text without "://" leaves the scheme empty and fails here, so the offset calculation below
  // never starts from "not found".
  if (url.scheme != "http" && url.scheme != "https")
    return fail(core::Sprintf("unsupported protocol scheme %q", url.scheme));

  std::string_view rest = text.substr(scheme_end + 3);
  // A fragment is meant for the client only and is not sent to a server.
  rest = rest.substr(0, rest.find('#'));
  // The authority ends at the first slash or question mark, since a query may follow the host
  // directly.
  const std::size_t path_start = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view target = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  if (authority.find('@') != std::string_view::npos) return fail("user information in URLs is not supported");

  std::string_view port_text;
  // The brackets must be handled before looking for a colon, because an IPv6 address is full of
  // them.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("net/url: missing ']' in host");
    url.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':'))
      return fail(core::Sprintf("net/url: invalid port %q after host", after));
    if (!after.empty()) port_text = after.substr(1);
  } else {
    // Splitting at the first colon leaves the others in the port text, so an IPv6 address without
    // brackets fails as an invalid port.
    const std::size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return fail("http: no Host in request URL");

  const std::uint16_t default_port = url.scheme == "https" ? 443 : 80;
  url.port = default_port;
  if (!port_text.empty()) {
    unsigned long port = 0;
    // At most five digits reach stoul, so it can neither throw nor overflow; 99999 still passes
    // this test and is caught by the range check.
    const bool digits =
        port_text.size() <= 5 && std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; });
    if (digits) port = std::stoul(std::string(port_text));
    if (!digits || port == 0 || port > 65535) return fail(core::Sprintf("net/url: invalid port %q", port_text));
    url.port = static_cast<std::uint16_t>(port);
  }
  url.authority = url.port == default_port ? bracketed(url.host) : joinHostPort(url.host, url.port);
  url.target = target.empty() || target.starts_with('?') ? "/" + std::string(target) : std::string(target);
  return url;
}

// The URL a Location field points to, relative to `base`.
core::Result<Url> resolveLocation(const Url& base, std::string_view location) {
  const std::size_t scheme_end = location.find("://");
  const bool absolute = scheme_end != std::string_view::npos && scheme_end > 0 &&
                        std::ranges::all_of(location.substr(0, scheme_end), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
                        });
  if (absolute) return parseUrl(location);
  // A location such as "//b/c" names a new host and keeps the scheme of the current URL.
  if (location.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(location));
  // The port is spelled out here even when it is the default; parseUrl removes it again from the
  // Host field.
  const std::string origin = base.scheme + "://" + joinHostPort(base.host, base.port);
  if (location.starts_with('/')) return parseUrl(origin + std::string(location));
  const std::string path = base.target.substr(0, base.target.find('?'));
  if (location.empty() || location.starts_with('?')) return parseUrl(origin + path + std::string(location));
  // A relative path replaces what follows the last slash: from "/a/b?x=1" the location "c" leads
  // to "/a/c". The query is cut off first because it may contain slashes itself.
  return parseUrl(origin + path.substr(0, path.rfind('/') + 1) + std::string(location));
}

// The codes that send the client to another address. 304, for example, answers a conditional
// request and has to reach the caller.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get", "Post": how Go's client names the operation in its messages.
std::string operationName(const std::string& method) {
  std::string name;
  // Only the letters after the first are lowered: "GET" becomes "Get".
  for (const char c : method) name += static_cast<char>(name.empty() ? c : std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The first of the environment variables that is set and not empty.
std::string environmentValue(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A variable set to nothing counts as unset, so the next name is tried.
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Used to compare host names without regard to case. The cast to unsigned char is needed because
// tolower is undefined for negative values.
std::string lowerCase(std::string_view text) {
  std::string lowered;
  for (const char c : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// The address bytes of an IPv4 or IPv6 literal, or nothing.
std::optional<std::vector<unsigned char>> addressBytes(const std::string& text) {
  // Sized for IPv6; an IPv4 literal fills the first four bytes and is returned as just those.
  // Callers tell the families apart by the size, 4 or 16.
  std::vector<unsigned char> bytes(sizeof(in6_addr));
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
    return std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return bytes;
  return std::nullopt;
}

// Decides from the text alone, without a lookup: the name "localhost", an IPv4 address starting
// with 127, or ::1, whose bytes are all zero except a final 1.
bool isLoopback(const std::string& host) {
  const auto bytes = addressBytes(host);
  if (!bytes) return lowerCase(host) == "localhost";
  if (bytes->size() == 4) return (*bytes)[0] == 127;
  return std::all_of(bytes->begin(), bytes->end() - 1, [](unsigned char b) { return b == 0; }) && bytes->back() == 1;
}

// Whether the address `host` lies in the range `cidr` ("10.0.0.0/8", "fd00::/8").
bool inRange(const std::string& host, std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  const auto network = addressBytes(std::string(cidr.substr(0, slash)));
  const auto address = addressBytes(host);
  const std::string_view bits_text = cidr.substr(slash + 1);
  // Different sizes mean different families, which never match. The length limit of three digits
  // also keeps stoul from overflowing.
  if (!network || !address || network->size() != address->size() || bits_text.empty() ||
      !std::ranges::all_of(bits_text, [](char c) { return c >= '0' && c <= '9'; }) || bits_text.size() > 3) {
    return false;
  }
  const std::size_t bits = std::stoul(std::string(bits_text));
  // At most 32 bits for IPv4 and 128 for IPv6; a longer prefix would read past the end of the
  // bytes.
  if (bits > network->size() * 8) return false;
  for (std::size_t bit = 0; bit < bits; ++bit) {
    const unsigned mask = 0x80U >> (bit % 8);
    if (((*network)[bit / 8] & mask) != ((*address)[bit / 8] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry (trimmed, lower case) exempts `host`:`port`.
bool exempts(std::string entry, const std::string& host, std::uint16_t port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) return inRange(host, entry);
  // Addresses are compared as bytes, so different spellings of one IPv6 address are equal. This
  // must precede the search for a port, which would take the end of "::1" for one.
  if (addressBytes(entry)) return addressBytes(entry) == addressBytes(host);
  if (const std::size_t colon = entry.rfind(':'); colon != std::string::npos) {
    // An entry with a port exempts that port only: "example.com:8443" does not apply to port 443.
    if (entry.substr(colon + 1) != std::to_string(port)) return false;
    entry.resize(colon);
    if (addressBytes(entry)) return addressBytes(entry) == addressBytes(host);
  }
  // "*.example.com" becomes ".example.com", which matches "a.example.com" but not "example.com"
  // itself.
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with('.')) return host.ends_with(entry);
  // A plain name covers itself and its subdomains. The added dot keeps "example.com" from matching
  // "badexample.com".
  return host == entry || host.ends_with("." + entry);
}

// Resolves the name with getaddrinfo and returns the addresses of both families in the order the
// resolver gave them; sendRequest tries them in that order.
class TcpDialerImpl final : public Dialer {
 public:
  core::Result<DialTarget> Target(const std::string& host, std::uint16_t port) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // errno is handed on at once because it explains the EAI_SYSTEM status and a later call could
    // overwrite it.
    if (status != 0) return std::unexpected(HostLookupError(host, status, errno).Wrap("dial tcp"));
    DialTarget target{"tcp " + joinHostPort(host, port), {}};
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      SocketAddress address;
      // The addresses are copied because freeaddrinfo below releases the list they live in.
      std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
      address.length = entry->ai_addrlen;
      target.addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return target;
  }
};

// Leads to one fixed socket whatever host and port the URL names; these still shape the Host field
// and, for https, the TLS set-up.
class UnixSocketDialerImpl final : public Dialer {
 public:
  explicit UnixSocketDialerImpl(std::string path) : path_(std::move(path)) {}

  core::Result<DialTarget> Target(const std::string& /*host*/, std::uint16_t /*port*/) const override {
    sockaddr_un unix_address{};
    // The path must be shorter than the field so that a terminating zero fits; an empty one would
    // not name a file.
    if (path_.empty() || path_.size() >= sizeof unix_address.sun_path)
      return std::unexpected(core::Errorf("dial unix %s: invalid socket path", path_));
    unix_address.sun_family = AF_UNIX;
    std::memcpy(unix_address.sun_path, path_.data(), path_.size());
    SocketAddress address;
    std::memcpy(&address.storage, &unix_address, sizeof unix_address);
    // The length ends with the path's terminating zero, which is there because the structure was
    // zeroed.
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1);
    return DialTarget{"unix " + path_, {address}};
  }

 private:
  std::string path_;
};

// Which limit ends a step first.
enum class Limit { None, Step, Request, Context };

// The moment a step ends and the limit behind it, kept so that a time-out can be described by its
// cause. The default "max" stands for no limit and loses to any real one.
struct Expiry {
  Clock::time_point when = Clock::time_point::max();
  Limit which = Limit::None;
};

// One connection carrying one request and its response.
struct Exchange {
  Exchange(const core::Context& ctx, const ClientOptions& client_options, std::optional<Clock::time_point> deadline)
      : context(ctx), options(client_options), request_deadline(deadline) {
    // The capacity also decides how much a single socket read can fetch.
    buffer.reserve(kReadChunk);  // Beast reads as much as the buffer has room for
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // none: Beast 1.74 mishandles boost::none
  }

  // The stream beneath TLS, which holds the socket and the time-out.
  PlainStream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Calls `step` with the stream requests and responses go over.
  template <class Step>
  auto withStream(Step&& step) {
    // Both branches must have the same type, so a step has to return the same awaitable type for
    // either stream.
    return tls ? step(*tls) : step(*plain);
  }

  // The earliest of the step's own time-out, the request's time-out and the context's deadline.
  [[nodiscard]] Expiry expiry(std::chrono::milliseconds step_timeout) const {
    Expiry earliest;
    auto consider = [&earliest](Clock::time_point when, Limit which) {
      // Strictly earlier, so on a tie the limit considered first is the one reported.
      if (when < earliest.when) earliest = {when, which};
    };
    // A step time-out of zero or less means none. With 30 s for the step and 10 s left for the
    // request, the request's limit wins.
    if (step_timeout > 0ms) consider(Clock::now() + step_timeout, Limit::Step);
    if (request_deadline) consider(*request_deadline, Limit::Request);
    if (auto deadline = context.Deadline()) consider(*deadline, Limit::Context);
    return earliest;
  }

  // Starts a step: sets the stream's time-out and returns it.
  Expiry startStep(std::chrono::milliseconds step_timeout) {
    // Each step must call this anew, as the stream's expiry is an absolute time and would
    // otherwise carry over from the step before.
    const Expiry limit = expiry(step_timeout);
    if (limit.which == Limit::None) {
      lowest().expires_never();
    } else {
      lowest().expires_at(limit.when);
    }
    return limit;
  }

  // A failed step as the caller sees it: `Get "url": <what went wrong>`.
  SendError failure(const boost::system::error_code& error, const Expiry& limit, std::string_view step,
                    std::string_view step_timeout_text) {
    // OpenSSL keeps its errors in a queue per thread; entries left over could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    // The end of the context takes precedence over the socket error it caused, and is marked as
    // not worth repeating.
    if (aborted || context.Done()) return {core::Error(what + ": " + context.Err()->Message()), false};
    std::string detail = std::string(step) + ": " + errorText(error);
    // The same Beast time-out code serves all limits, so the saved limit decides between the
    // step's own text and the request's.
    if (error == beast::error::timeout && limit.which == Limit::Step) detail = step_timeout_text;
    if (error == beast::error::timeout && limit.which == Limit::Request)
      detail = core::Sprintf("request time-out of %v exceeded", options.request_timeout);
    return {core::Error(what + ": " + detail), true};
  }

  // The failure of the TLS handshake; a refused certificate is not worth another try.
  SendError handshakeFailure(const boost::system::error_code& error, const Expiry& limit) {
    const long verified = SSL_get_verify_result(tls->native_handle());
    // The verification result is consulted only if neither a time-out nor the context ended the
    // handshake, so that those keep their own message.
    if (verified != X509_V_OK && !aborted && error != beast::error::timeout) {
      ERR_clear_error();
      return {core::Error(
                  what + ": tls: failed to verify certificate: " + lowerFirst(X509_verify_cert_error_string(verified))),
              false};
    }
    return failure(error, limit, "tls handshake", "TLS handshake timeout");
  }

  // Declared before the streams, so it is destroyed after them; they hold a reference to it. The
  // same holds for the TLS context and the stream built on it.
  asio::io_context io{1};
  std::unique_ptr<asio::ssl::context> tls_context;
  // Exactly one of the two streams is set, by open according to the scheme, and this must happen
  // before lowest or withStream is called.
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Context and options are held by value because a streamed body is read after Send has returned.
  core::Context context;
  ClientOptions options;
  std::optional<Clock::time_point> request_deadline;
  std::string tunnel;    // host:port asked of the proxy with CONNECT; empty without a proxy
  std::string what;      // `Get "url"`
  bool aborted = false;  // the context ended and the connection was closed
};

// Runs `work` on the exchange's io_context until it and every handler it left behind have finished;
// closes the connection when the context ends first. Returns the text of an exception it threw.
std::optional<std::string> run(Exchange& exchange, asio::awaitable<void> work) {
  std::exception_ptr thrown;
  // An io_context that ran out of work stays stopped; without the restart, the second call on the
  // same exchange would do nothing.
  exchange.io.restart();
  asio::co_spawn(exchange.io, std::move(work), [&thrown](std::exception_ptr error) { thrown = error; });
  // Ends only when no handler is left, since the coroutine refers to variables of the caller,
  // which must outlive it.
  while (!exchange.io.stopped()) {
    exchange.io.run_for(kCancelCheckInterval);
    // Closes once only. The loop then continues, because the cancelled operation still has to
    // complete with an error and let the coroutine finish.
    if (!exchange.aborted && !exchange.io.stopped() && exchange.context.Done()) {
      exchange.aborted = true;
      exchange.lowest().close();
    }
  }
  // Network errors are stored by the coroutines themselves; what arrives here are exceptions such
  // as a failed allocation.
  if (!thrown) return std::nullopt;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Goes through connecting, the proxy tunnel, the TLS handshake, writing and reading the head, and
// stops at the first failed step with `failure` set. The references must stay valid until run
// returns.
asio::awaitable<void> sendRequest(Exchange& exchange, const DialTarget& target,
                                  http::request<http::string_body>& message, std::optional<SendError>& failure) {
  boost::system::error_code error;
  // Sends the outcome of each operation into `error` instead of throwing. The one variable is
  // reused, so it must be checked before the next step starts.
  auto token = asio::redirect_error(asio::use_awaitable, error);

  std::vector<Protocol::endpoint> endpoints;
  for (const SocketAddress& address : target.addresses) endpoints.emplace_back(&address.storage, address.length);
  // One time limit covers all the addresses together, not each attempt.
  Expiry limit = exchange.startStep(exchange.options.connect_timeout);
  co_await exchange.lowest().async_connect(endpoints, token);
  if (error) {
    failure = exchange.failure(error, limit, "dial " + target.name, "dial " + target.name + ": i/o timeout");
    co_return;
  }

  if (!exchange.tunnel.empty()) {
    // The tunnel gets a fresh connect time-out, so with 10 s configured, dialling and tunnel may
    // take up to 20 s together.
    limit = exchange.startStep(exchange.options.connect_timeout);
    http::request<http::empty_body> connect{http::verb::connect, exchange.tunnel, 11};
    connect.set(http::field::host, exchange.tunnel);
    co_await http::async_write(exchange.lowest(), connect, token);
    // May be dropped after the answer: the tunnel carries TLS, where the client speaks first, so
    // no server bytes can follow yet.
    beast::flat_buffer proxy_buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a tunnel's answer has no body: the server's bytes follow it
    if (!error) co_await http::async_read_header(exchange.lowest(), proxy_buffer, answer, token);
    if (error) {
      failure = exchange.failure(error, limit, "proxyconnect " + target.name,
                                 "proxyconnect " + target.name + ": i/o timeout");
      co_return;
    }
    if (answer.get().result_int() != 200) {
      // The proxy has answered with a decision, so this is marked as not worth repeating.
      failure = SendError{core::Errorf("%s: proxy refused the tunnel to %s: %d %s", exchange.what, exchange.tunnel,
                                       answer.get().result_int(), std::string(answer.get().reason())),
                          false};
      co_return;
    }
  }

  if (exchange.tls) {
    limit = exchange.startStep(exchange.options.tls_handshake_timeout);
    co_await exchange.tls->async_handshake(asio::ssl::stream_base::client, token);
    if (error) {
      failure = exchange.handshakeFailure(error, limit);
      co_return;
    }
  }

  limit = exchange.startStep(exchange.options.read_timeout);
  co_await exchange.withStream([&](auto& stream) { return http::async_write(stream, message, token); });
  if (error) {
    failure = exchange.failure(error, limit, "write request", "write request: i/o timeout");
    co_return;
  }
  // Bytes of the body that arrive with the head stay in the exchange's buffer, from which readBody
  // continues.
  limit = exchange.startStep(exchange.options.read_timeout);
  co_await exchange.withStream(
      [&](auto& stream) { return http::async_read_header(stream, exchange.buffer, exchange.parser, token); });
  if (error) failure = exchange.failure(error, limit, "read response", "read response: i/o timeout");
}

// Points the parser at the caller's memory and performs one read. `received` may be zero without
// an error, for instance when only chunk framing arrived.
asio::awaitable<void> readBody(Exchange& exchange, std::span<char> buffer, std::size_t& received,
                               std::optional<SendError>& failure) {
  boost::system::error_code error;
  auto& body = exchange.parser.get().body();
  body.data = buffer.data();
  body.size = buffer.size();
  const Expiry limit = exchange.startStep(exchange.options.read_timeout);
  co_await exchange.withStream([&](auto& stream) {
    return http::async_read_some(stream, exchange.buffer, exchange.parser,
                                 asio::redirect_error(asio::use_awaitable, error));
  });
  // Beast lowers the size to the room left over: with a buffer of 65536 and 64536 remaining, 1000
  // bytes were received.
  received = buffer.size() - body.size;
  // This code only reports that the buffer is full; the next call supplies a new one.
  if (error == http::error::need_buffer) error = {};
  if (error) failure = exchange.failure(error, limit, "read response body", "read response body: i/o timeout");
}

// Builds the request head and body for `url`.
core::Result<http::request<http::string_body>> makeMessage(const Request& request, const Url& url) {
  // A method follows the same token rules as a header name, so the name check is reused with an
  // empty value that can't fail.
  if (auto checked = checkHeaderField(request.method, ""); !checked)
    return std::unexpected(core::Errorf("net/http: invalid method %q", request.method));
  http::request<http::string_body> message;
  message.version(11);
  message.method_string(request.method);
  message.target(url.target);
  if (auto copied = copyHeaders(request.headers, message); !copied) return std::unexpected(copied.error());
  // A Host field given by the caller wins over the one derived from the URL.
  if (!request.headers.Get("Host")) message.set(http::field::host, url.authority);
  // Asks the server to close after the response, as the connection is not used for another
  // request.
  message.keep_alive(false);
  message.body() = request.body;
  // Has to come after the body is assigned, since it derives the length field from it.
  message.prepare_payload();
  return message;
}

using Opened = std::expected<std::unique_ptr<Exchange>, SendError>;

// Connects, sends the request and reads the response head.
Opened open(const core::Context& context, const ClientOptions& options, std::optional<Clock::time_point> deadline,
            const Request& request, const Url& url) {
  // On the heap so that its address stays fixed: the streams refer to its io_context while
  // ownership moves on to the body reader.
  auto exchange = std::make_unique<Exchange>(context, options, deadline);
  exchange->what = operationName(request.method) + " " + core::Quote(url.text);
  auto refuse = [&exchange](const core::Error& cause, bool transient = false) {
    return Opened(std::unexpect, SendError{cause.Wrap(exchange->what), transient});
  };
  if (auto ended = context.Err()) return refuse(*ended);
  // Checked here and not in Send, so it applies to every redirect target as well.
  if (options.https_only && url.scheme != "https")
    return refuse(core::Errorf("unsupported protocol scheme %q (HTTPS only)", url.scheme));
  auto message = makeMessage(request, url);
  if (!message) return refuse(message.error());
  std::string dial_host = url.host;
  std::uint16_t dial_port = url.port;
  if (options.proxy_from_environment && url.scheme == "https") {
    if (const std::string proxy = HttpsProxyFor(url.host, url.port); !proxy.empty()) {
      auto proxy_url = parseUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
      if (proxy_url && proxy_url->scheme != "http") {
        proxy_url = std::unexpected(core::Errorf("unsupported proxy scheme %q", proxy_url->scheme));
      }
      if (!proxy_url) return refuse(proxy_url.error().Wrap(core::Sprintf("invalid proxy address %q", proxy)));
      // Only the address to dial changes. The server name and the certificate check below still
      // use the host of the URL, as the proxy merely passes the TLS bytes on.
      dial_host = proxy_url->host;
      dial_port = proxy_url->port;
      exchange->tunnel = joinHostPort(url.host, url.port);
    }
  }
  const std::shared_ptr<const Dialer> dialer = options.dialer ? options.dialer : TcpDialer();
  auto target = dialer->Target(dial_host, dial_port);
  // Marked as transient: a failed name lookup may succeed on a later try.
  if (!target) return refuse(target.error(), true);
  if (target->addresses.empty()) return refuse(core::Errorf("dial %s: no addresses", target->name), true);

  if (url.scheme == "https") {
    exchange->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = exchange->tls_context->native_handle();
    SSL_CTX_ctrl(native, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    if (options.verify_server) {
      auto trusted = options.pinned_certificate_file.empty()
                         ? TrustSystemRoots(native, url.host)
                         : TrustSystemRootsOrPinned(native, url.host, options.pinned_certificate_file);
      // Trust has to be settled before the stream is created from the context, which passes its
      // settings on at that moment.
      if (!trusted) return refuse(trusted.error());
    } else {
      SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    }
    exchange->tls = std::make_unique<TlsStream>(exchange->io, *exchange->tls_context);
    // The server name extension carries host names only; address literals are not permitted in it.
    if (!IsIpAddress(url.host)) {
      SSL_ctrl(exchange->tls->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(url.host.c_str()));
    }
  } else {
    exchange->plain = std::make_unique<PlainStream>(exchange->io);
  }
  // A response to HEAD may announce a length without sending a body; the parser would otherwise
  // wait for it.
  if (request.method == "HEAD") exchange->parser.skip(true);

  std::optional<SendError> failure;
  if (auto thrown = run(*exchange, sendRequest(*exchange, *target, *message, failure)))
    failure = SendError{core::Error(exchange->what + ": " + *thrown), false};
  if (failure) return Opened(std::unexpect, std::move(*failure));
  return exchange;
}

}  // namespace

struct BodyReader::State {
  std::unique_ptr<Exchange> exchange;
  std::optional<SendError> failure;  // a failed read ends the body for good
  bool done = false;

  // Repeats single reads until there are bytes to return, so 0 means the end of the body, or that
  // `buffer` was empty. After the end or a failure, further calls give the same result without
  // touching the connection.
  std::expected<std::size_t, SendError> read(std::span<char> buffer) {
    while (!failure && !done && !buffer.empty()) {
      if (exchange->parser.is_done()) {
        done = true;
        // The connection is released as soon as the body is complete, even if the reader lives on.
        exchange->lowest().close();
        break;
      }
      std::size_t received = 0;
      if (auto thrown = run(*exchange, readBody(*exchange, buffer, received, failure)))
        failure = SendError{core::Error(exchange->what + ": " + *thrown), false};
      if (!failure && received > 0) return received;
    }
    if (failure) return std::unexpected(*failure);
    return 0;
  }

  std::expected<std::string, SendError> readAll() {
    std::string body;
    // One buffer is reused for all reads, and only the part filled by the last one is appended.
    std::string chunk(kReadChunk, '\0');
    while (true) {
      auto received = read(chunk);
      if (!received) return std::unexpected(received.error());
      if (*received == 0) return body;
      body.append(chunk, 0, *received);
    }
  }
};

BodyReader::BodyReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the state requires its complete type.
BodyReader::~BodyReader() = default;

core::Result<std::size_t> BodyReader::Read(std::span<char> buffer) {
  auto received = state_->read(buffer);
  if (!received) return std::unexpected(received.error().error);
  return *received;
}

core::Result<std::string> BodyReader::ReadAll() {
  auto body = state_->readAll();
  if (!body) return std::unexpected(body.error().error);
  return std::move(*body);
}

std::string Response::Status() const {
  const std::string shown =
      reason.empty() ? std::string(http::obsolete_reason(static_cast<http::status>(status))) : reason;
  return std::to_string(status) + " " + shown;
}

// Finds the proxy for an https host, or returns an empty text for a direct connection. Loopback
// hosts are never sent through the proxy, and any matching NO_PROXY entry is enough for an
// exemption.
std::string HttpsProxyFor(const std::string& host, std::uint16_t port) {
  const std::string proxy = environmentValue({"HTTPS_PROXY", "https_proxy"});
  const std::string name = lowerCase(host);
  if (proxy.empty() || isLoopback(name)) return {};
  std::stringstream entries(environmentValue({"NO_PROXY", "no_proxy"}));
  for (std::string entry; std::getline(entries, entry, ',');) {
    const std::size_t first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    // Trims blanks on both sides: in " a.b " the first kept position is 1 and the last 3, so three
    // characters remain. Lowering the case makes the comparison with the lowered host
    // case-insensitive.
    entry = lowerCase(entry.substr(first, entry.find_last_not_of(" \t") - first + 1));
    if (exempts(entry, name, port)) return {};
  }
  return proxy;
}

std::shared_ptr<const Dialer> TcpDialer() {
  // The dialer has no state, so one instance is shared; its creation is thread-safe by the rules
  // for local statics.
  static const auto dialer = std::make_shared<const TcpDialerImpl>();
  return dialer;
}

std::shared_ptr<const Dialer> UnixSocketDialer(std::string path) {
  return std::make_shared<const UnixSocketDialerImpl>(std::move(path));
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

std::expected<Response, SendError> HttpClient::Send(const core::Context& context, const Request& request,
                                                    BodyMode mode) const {
  std::optional<Clock::time_point> deadline;
  // Fixed once before the loop, so that all redirects and the reading of the body share one time
  // budget.
  if (options_.request_timeout > 0ms) deadline = Clock::now() + options_.request_timeout;
  auto url = parseUrl(request.url);
  if (!url) {
    return std::unexpected(
        SendError{url.error().Wrap(operationName(request.method) + " " + core::Quote(request.url)), false});
  }
  Request current = request;
  for (int redirects = 0;; ++redirects) {
    auto exchange = open(context, options_, deadline, current, *url);
    if (!exchange) return std::unexpected(std::move(exchange.error()));
    const auto& head = (*exchange)->parser.get();
    const int status = static_cast<int>(head.result_int());
    const auto location = head.find(http::field::location);
    // With other methods the redirect response itself is returned, so a request body is not sent
    // again to an address the caller did not choose.
    const bool follow = options_.follow_redirects && (current.method == "GET" || current.method == "HEAD") &&
                        isRedirect(status) && location != head.end();
    if (follow) {
      // This counts redirects already followed, so up to kMaxRedirects + 1 requests are sent.
      if (redirects == kMaxRedirects) {
        return std::unexpected(
            SendError{core::Errorf("%s: stopped after %d redirects", (*exchange)->what, kMaxRedirects), false});
      }
      // Points into the parser of the current exchange, which lives until the end of this pass;
      // the resolved URL holds its own copy.
      const auto target = location->value();
      auto next = resolveLocation(*url, std::string_view(target.data(), target.size()));
      if (!next) return std::unexpected(SendError{next.error().Wrap((*exchange)->what), false});
      if (next->host != url->host) {
        // Credentials meant for the first host must not reach another. They are removed from the
        // working copy, so they stay away even if a later redirect leads back.
        for (const char* secret : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
          current.headers.Remove(secret);
      }
      // Removed on every redirect so that makeMessage derives the field from the new URL.
      current.headers.Remove("Host");
      current.url = next->text;
      url = std::move(next);
      continue;
    }

    Response response;
    response.status = status;
    response.reason = std::string(head.reason());
    response.headers = toHeaders(head);
    auto state = std::make_unique<BodyReader::State>();
    // Moves the pointer only, so the connection and its parser stay where they are.
    state->exchange = std::move(*exchange);
    if (mode == BodyMode::Streamed) {
      // The reader now owns the connection, which stays open until the body ends or the reader is
      // destroyed.
      response.stream = std::make_unique<BodyReader>(std::move(state));
      return response;
    }
    auto body = state->readAll();
    if (!body) return std::unexpected(std::move(body.error()));
    response.body = std::move(*body);
    return response;
  }
}

core::Result<Response> HttpClient::Do(const core::Context& context, const Request& request, BodyMode mode) const {
  auto sent = Send(context, request, mode);
  // Drops the flag about another try; callers that need it use Send.
  if (!sent) return std::unexpected(std::move(sent.error().error));
  return std::move(*sent);
}

}  // namespace mivra::net
