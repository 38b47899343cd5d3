#include "cert/challenge_server.h"

// clang-format off
#include <utility>  // GCC 12: Asio's awaitable uses std::exchange without including <utility>
// clang-format on

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "cert/crypto.h"
#include "core/go_format.h"
#include "core/openssl_error.h"
#include "net/http_server.h"

namespace mivra::cert {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Where HTTP-01 answers live.
constexpr std::string_view kHttp01Prefix = "/.well-known/acme-challenge/";
// The protocol a TLS-ALPN-01 validation asks for, in ALPN wire form (length byte, then the name).
constexpr unsigned char kAcmeTlsProtocol[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};
// The acmeIdentifier certificate extension (RFC 8737 section 6.1).
constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";
// How long a TLS-ALPN-01 validation connection may take.
constexpr auto kHandshakeTimeout = 10s;

// The port as a listening port, or the error Listen would give.
core::Result<std::uint16_t> listenPort(int port) {
  if (port < 1 || port > 65535) return std::unexpected(core::Errorf("listen tcp :%d: invalid port", port));
  return static_cast<std::uint16_t>(port);
}

std::string lowerCase(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return text;
}

class Http01Server final : public ChallengeServer {
 public:
  explicit Http01Server(int port) : port_(port) {}

  std::string_view Type() const override { return "http-01"; }

  core::Result<void> Present(const std::string& /*domain*/, const std::string& token,
                             const std::string& key_authorization) override {
    {
      std::lock_guard lock(mutex_);
      answers_[token] = key_authorization;
    }
    if (server_) return {};
    auto port = listenPort(port_);
    if (!port) return std::unexpected(port.error());
    auto handler = [this](const net::ServerRequest& request) { return answer(request); };
    // All interfaces: IPv6 and IPv4 together where the host has IPv6, else IPv4 alone.
    auto started = net::HttpServer::Start({.address = "::", .port = *port}, handler);
    if (!started) started = net::HttpServer::Start({.address = "0.0.0.0", .port = *port}, handler);
    if (!started) return std::unexpected(started.error().Wrap("failed to start the http-01 answer server"));
    server_ = std::move(*started);
    return {};
  }

  void CleanUp(const std::string& /*domain*/, const std::string& token) override {
    std::lock_guard lock(mutex_);
    answers_.erase(token);
  }

 private:
  net::ServerResponse answer(const net::ServerRequest& request) {
    const std::string_view target = std::string_view(request.target).substr(0, request.target.find('?'));
    if (request.method == "GET" && target.starts_with(kHttp01Prefix)) {
      std::lock_guard lock(mutex_);
      if (auto found = answers_.find(std::string(target.substr(kHttp01Prefix.size()))); found != answers_.end())
        return {200, {{"Content-Type", "text/plain"}}, found->second};
    }
    return {404, {{"Content-Type", "text/plain"}}, "not found\n"};
  }

  const int port_;
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;  // token -> key authorisation
  std::unique_ptr<net::HttpServer> server_;     // last: stopped before the answers go
};

// The certificate a TLS-ALPN-01 validation must see for `domain`.
struct AlpnIdentity {
  X509Ptr certificate;
  KeyPtr key;
};

core::Result<AlpnIdentity> makeAlpnIdentity(const std::string& domain, const std::string& key_authorization) {
  auto key = NewP256Key();
  if (!key) return std::unexpected(key.error());
  // The extension holds the DER OCTET STRING of the key authorisation's SHA-256 digest.
  const std::string digest = Sha256(key_authorization);
  std::string value = {0x04, static_cast<char>(digest.size())};
  value += digest;
  ASN1_OBJECT* oid = OBJ_txt2obj(kAcmeIdentifierOid, 1);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  X509_EXTENSION* created = nullptr;
  if (oid != nullptr && data != nullptr &&
      ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.data()),
                            static_cast<int>(value.size())) == 1) {
    created = X509_EXTENSION_create_by_OBJ(nullptr, oid, /*crit=*/1, data);
  }
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(data);
  const ExtensionPtr extension(created);
  if (!extension) return std::unexpected(core::OpensslError("acmeIdentifier extension"));

  const std::time_t now = std::time(nullptr);
  CertificateTemplate what{.serial = 1,
                           .common_name = "",
                           .not_before = now - 3600,
                           .not_after = now + 7 * 86400,
                           .dns_names = {domain},
                           .is_ca = false,
                           .key_usage = "digitalSignature",
                           .extended_key_usage = "serverAuth"};
  X509_EXTENSION* extra[] = {extension.get()};
  auto certificate = MakeCertificate(what, key->get(), {}, extra);
  if (!certificate) return std::unexpected(certificate.error());
  return AlpnIdentity{std::move(*certificate), std::move(*key)};
}

class TlsAlpn01Server final : public ChallengeServer {
 public:
  explicit TlsAlpn01Server(int port) : port_(port) {}
  ~TlsAlpn01Server() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TlsAlpn01Server(const TlsAlpn01Server&) = delete;
  TlsAlpn01Server& operator=(const TlsAlpn01Server&) = delete;

  std::string_view Type() const override { return "tls-alpn-01"; }

  core::Result<void> Present(const std::string& domain, const std::string& /*token*/,
                             const std::string& key_authorization) override {
    auto identity = makeAlpnIdentity(domain, key_authorization);
    if (!identity) return std::unexpected(identity.error().Wrap("failed to make the tls-alpn-01 certificate"));
    {
      std::lock_guard lock(mutex_);
      identities_.insert_or_assign(lowerCase(domain), std::move(*identity));
    }
    if (thread_.joinable()) return {};
    if (auto started = start(); !started)
      return std::unexpected(started.error().Wrap("failed to start the tls-alpn-01 answer server"));
    return {};
  }

  void CleanUp(const std::string& domain, const std::string& /*token*/) override {
    std::lock_guard lock(mutex_);
    identities_.erase(lowerCase(domain));
  }

 private:
  // Presents the certificate made for the name the client asks for; an unknown name ends the handshake.
  static int selectCertificate(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<TlsAlpn01Server*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mutex_);
    const auto found = name != nullptr ? self->identities_.find(lowerCase(name)) : self->identities_.end();
    if (found == self->identities_.end() || SSL_use_certificate(ssl, found->second.certificate.get()) != 1 ||
        SSL_use_PrivateKey(ssl, found->second.key.get()) != 1) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  // Accepts only a client that asks for acme-tls/1.
  static int selectProtocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_length,
                            const unsigned char* offered, unsigned int offered_length, void* /*arg*/) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, kAcmeTlsProtocol, sizeof kAcmeTlsProtocol, offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  core::Result<void> start() {
    auto port = listenPort(port_);
    if (!port) return std::unexpected(port.error());
    SSL_CTX* native = tls_.native_handle();
    // The macros of these three calls hide old-style casts.
    SSL_CTX_ctrl(native, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    SSL_CTX_callback_ctrl(native, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, reinterpret_cast<void (*)()>(selectCertificate));
    SSL_CTX_ctrl(native, SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, this);
    SSL_CTX_set_alpn_select_cb(native, selectProtocol, nullptr);

    // All interfaces: IPv6 and IPv4 together where the host has IPv6, else IPv4 alone.
    boost::system::error_code error;
    for (const tcp::endpoint& endpoint : {tcp::endpoint(tcp::v6(), *port), tcp::endpoint(tcp::v4(), *port)}) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      if (acceptor_.open(endpoint.protocol(), error); error) continue;
      if (endpoint.protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ignored);
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ignored);
      if (acceptor_.bind(endpoint, error); error) continue;
      if (acceptor_.listen(asio::socket_base::max_listen_connections, error); !error) break;
    }
    if (error) return std::unexpected(core::Errorf("listen tcp :%d: %s", *port, error.message()));
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] {
      try {
        io_.run();
      } catch (const std::exception&) {  // a failed connection must not end the process
      }
    });
    return {};
  }

  asio::awaitable<void> acceptLoop() {
    boost::system::error_code error;
    while (acceptor_.is_open()) {
      tcp::socket socket(io_);
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) co_return;
      if (error) continue;
      asio::co_spawn(io_, answer(std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls_)),
                     asio::detached);
    }
  }

  // One validation: the handshake shows the certificate, then the connection closes.
  asio::awaitable<void> answer(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
    asio::steady_timer limit(io_, kHandshakeTimeout);
    limit.async_wait([stream](const boost::system::error_code& waited) {
      boost::system::error_code ignored;
      if (!waited) stream->lowest_layer().close(ignored);
    });
    boost::system::error_code error;
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, error));
    limit.cancel();
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  }

  const int port_;
  std::mutex mutex_;
  std::map<std::string, AlpnIdentity> identities_;  // by lower-case domain
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ChallengeServer> NewHttp01Server(int port) { return std::make_unique<Http01Server>(port); }

std::unique_ptr<ChallengeServer> NewTlsAlpn01Server(int port) { return std::make_unique<TlsAlpn01Server>(port); }

}  // namespace mivra::cert
