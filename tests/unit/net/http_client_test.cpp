/*
 * Drives HttpClient against loopback servers, silent listeners, a proxy and a unix socket, and
 * compares the outcome with exact expected text. Do yields a response or an error, while a failure
 * from Send also carries a transient flag, which the tests check beside the message. Several tests
 * are tables whose rows run through one loop, with the row's name or message as the label of a
 * failure. Proxy and root certificate settings reach the client through environment variables,
 * which belong to the whole process, so the tests set them through scoped objects.
 */
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <mutex>
#include <thread>

#include "net/http_server.h"
#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"

namespace mivra::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MakeCa;
using testing::MakeCertificate;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::SilentListener;
using testing::TestIdentity;
using testing::WriteFile;

const core::Context kBackground = core::Context::Background();

// Throws when the server cannot start, so callers use the pointer unchecked. The caller owns the
// server, and whatever the handler captures by reference has to live as long as that server does.
std::unique_ptr<HttpServer> startServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt) {
  ServerOptions options;
  options.tls = std::move(tls);
  auto server = HttpServer::Start(std::move(options), std::move(handler));
  if (!server) throw std::runtime_error(server.error().Message());
  return std::move(*server);
}

std::string port(const HttpServer& server) { return std::to_string(server.Port()); }

Request get(std::string url) { return Request{"GET", std::move(url), {}, ""}; }

// Answers /hop/N with a relative redirect to /hop/N-1 and /hop/0 with "arrived"; /cross redirects to
// the same server under the name localhost; /seen answers with the Authorization field it received.
class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads server_ only when a request arrives. The tests send their first request
    // after SetUp, so the pointer is assigned by then and the port it reports is known.
    server_ = startServer([this](const ServerRequest& request) {
      // Has to stand before the prefix test below, which matches /hop/0 too and would redirect it
      // to -1.
      if (request.target == "/hop/0") return ServerResponse{200, {}, "arrived"};
      if (request.target.starts_with("/hop/")) {
        // The prefix is five characters long, so /hop/10 leaves 10 and answers with Location 9.
        // Resolved against /hop/10, that relative value becomes /hop/9.
        const int hops = std::stoi(request.target.substr(5));
        return ServerResponse{302, {{"Location", std::to_string(hops - 1)}}, ""};
      }
      if (request.target == "/cross")
        return ServerResponse{307, {{"Location", "http://localhost:" + port(*server_) + "/seen"}}, ""};
      return ServerResponse{200, {}, "authorization=" + request.headers.Get("Authorization").value_or("none")};
    });
    base_ = "http://127.0.0.1:" + port(*server_);
  }

  std::unique_ptr<HttpServer> server_;
  std::string base_;
  HttpClient following_{ClientOptions{.follow_redirects = true}};
};

TEST_F(RedirectTest, FollowsUpToTenRedirects) {
  // Reaching /hop/0 from here takes exactly ten redirects, the largest number the client follows.
  auto response = following_.Do(kBackground, get(base_ + "/hop/10"));
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "arrived");

  auto sent = following_.Send(kBackground, get(base_ + "/hop/11"));
  ASSERT_FALSE(sent.has_value());
  // Ten redirects from /hop/11 lead to /hop/1, which answers with an eleventh. The error therefore
  // names /hop/1 and not the URL first asked for.
  EXPECT_EQ(sent.error().error.Message(), "Get \"" + base_ + "/hop/1\": stopped after 10 redirects");
  EXPECT_FALSE(sent.error().transient);
}

// A default client returns the 302 as a successful response, with Location still in the relative
// form the server wrote.
TEST_F(RedirectTest, WithoutFollowingTheRedirectIsTheAnswer) {
  auto response = HttpClient().Do(kBackground, get(base_ + "/hop/3"));
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.Get("Location"), "2");
}

TEST_F(RedirectTest, HttpsOnlyRefusesPlainHttp) {
  const HttpClient https_only(ClientOptions{.follow_redirects = true, .https_only = true});
  // The server would answer this URL with 200, so the refusal comes from the client's check of the
  // scheme.
  auto sent = https_only.Send(kBackground, get(base_ + "/hop/0"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().error.Message(),
            "Get \"" + base_ + "/hop/0\": unsupported protocol scheme \"http\" (HTTPS only)");
  EXPECT_FALSE(sent.error().transient);
}

TEST_F(RedirectTest, CredentialsStayWithTheirHost) {
  Request request = get(base_ + "/cross");
  request.headers.Set("Authorization", "Bearer secret");
  auto response = following_.Do(kBackground, request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->body, "authorization=none");

  // Sent straight to /seen, the same field does arrive. This shows that the redirect removed it
  // above and not the server's echo.
  request.url = base_ + "/seen";
  response = following_.Do(kBackground, request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->body, "authorization=Bearer secret");
}

TEST(HttpsProxyForTest, TheEnvironmentChoosesTheProxy) {
  struct Case {
    std::string https_proxy;
    std::string no_proxy;
    std::string host;
    std::uint16_t port;
    std::string proxy;  // expected; empty: none
  };
  const std::string p = "http://proxy.corp:3128";
  const Case cases[] = {
      {"", "", "api.example.com", 443, ""},
      {p, "", "api.example.com", 443, p},
      {p, "", "localhost", 443, ""},
      {p, "", "127.0.0.5", 443, ""},
      {p, "", "::1", 443, ""},
      {p, "*", "api.example.com", 443, ""},
      {p, "example.com", "api.example.com", 443, ""},
      {p, "example.com", "example.com", 443, ""},
      {p, "example.com", "badexample.com", 443, p},
      {p, ".example.com", "example.com", 443, p},
      {p, " other.test , .Example.COM ", "API.example.com", 443, ""},
      {p, "*.example.com", "api.example.com", 443, ""},
      {p, "example.com:8443", "api.example.com", 443, p},
      {p, "example.com:8443", "api.example.com", 8443, ""},
      {p, "10.0.0.0/8", "10.1.2.3", 443, ""},
      {p, "10.0.0.0/8", "11.1.2.3", 443, p},
      {p, "10.1.2.3", "10.1.2.3", 443, ""},
      {p, "fd00::/8", "fd12::1", 443, ""},
      {p, "fd00::/8", "api.example.com", 443, p},
  };
  for (const Case& c : cases) {
    // Both variables are set anew for each row and stay in place for its one call.
    const ScopedEnv https_proxy("HTTPS_PROXY", c.https_proxy);
    const ScopedEnv no_proxy("NO_PROXY", c.no_proxy);
    EXPECT_EQ(HttpsProxyFor(c.host, c.port), c.proxy) << c.no_proxy << " / " << c.host << ":" << c.port;
  }
  // The upper-case names are set to empty explicitly, so that values from the machine's own
  // environment cannot decide the result.
  const ScopedEnv upper("HTTPS_PROXY", "");
  const ScopedEnv lower("https_proxy", p);
  const ScopedEnv no_proxy_upper("NO_PROXY", "");
  const ScopedEnv no_proxy_lower("no_proxy", "example.com");
  EXPECT_EQ(HttpsProxyFor("api.other.com", 443), p) << "the lower-case names count when the upper-case ones are empty";
  EXPECT_EQ(HttpsProxyFor("api.example.com", 443), "");
}

TEST(HttpClientTest, AProxyThatRefusesTheTunnelEndsTheRequest) {
  testing::ConnectProxy proxy(testing::ClosedPort());  // its CONNECT to the closed port fails
  const ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  // The client passes this name and port to the proxy as text in the CONNECT line, as the recorded
  // request below shows.
  const std::string url = "https://mivra.example.com:8443/";
  auto sent = HttpClient({.proxy_from_environment = true}).Send(kBackground, get(url));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().error.Message(),
            "Get \"" + url + "\": proxy refused the tunnel to mivra.example.com:8443: 405 Method Not Allowed");
  EXPECT_FALSE(sent.error().transient);
  // A single entry shows that the client asked for the tunnel once and did not try again after the
  // 405.
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"CONNECT mivra.example.com:8443 HTTP/1.1"});
}

TEST(HttpClientTest, StreamedBodyArrivesInPieces) {
  // These 3145745 bytes are no multiple of the 1000-byte piece used below, so the read loop also
  // has to cope with a partly filled piece.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The alphabet repeats every 26 bytes and 1000 is no multiple of 26, so a lost or doubled piece
  // would shift the letters after it and fail the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto server = startServer([&big](const ServerRequest&) { return ServerResponse{200, {}, big}; });

  auto response = HttpClient().Do(kBackground, get("http://127.0.0.1:" + port(*server) + "/big"), BodyMode::Streamed);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  ASSERT_NE(response->stream, nullptr);
  // In streamed mode the content comes through the stream alone, and body stays empty.
  EXPECT_TRUE(response->body.empty());
  std::string received;
  std::array<char, 1000> piece{};
  while (true) {
    // A read may return fewer bytes than the piece holds, so only the counted bytes are appended.
    // Zero marks the end of the body, and an error is reported separately from it.
    auto count = response->stream->Read(piece);
    ASSERT_TRUE(count.has_value()) << count.error().Message();
    ASSERT_LE(*count, piece.size());
    if (*count == 0) break;
    received.append(piece.data(), *count);
  }
  EXPECT_EQ(received, big);
  EXPECT_EQ(response->stream->Read(piece), 0u) << "the end stays the end";
}

TEST(HttpClientTest, TimeOutsAndEndedContexts) {
  const SilentListener silent;  // connects, then never answers
  const std::string http_url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  // Both URLs lead to the same silent port. Over http the client gets as far as waiting for the
  // answer, while over https it is already stuck in the handshake.
  const std::string https_url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  struct Case {
    std::string name;
    std::string url;
    ClientOptions options;
    core::Context context;
    std::string message;
    bool transient;
  };
  // The client's own three limits count as transient. The caller's deadline does not, since
  // another try would run under the same expired context.
  const Case cases[] = {
      {"request time-out",
       http_url,
       {.request_timeout = 150ms},
       kBackground,
       "Get \"" + http_url + "\": request time-out of 150ms exceeded",
       true},
      {"read time-out",
       http_url,
       {.read_timeout = 150ms},
       kBackground,
       "Get \"" + http_url + "\": read response: i/o timeout",
       true},
      {"TLS handshake time-out",
       https_url,
       {.tls_handshake_timeout = 150ms},
       kBackground,
       "Get \"" + https_url + "\": TLS handshake timeout",
       true},
      {"context deadline",
       http_url,
       {},
       kBackground.WithTimeout(150ms),
       "Get \"" + http_url + "\": context deadline exceeded",
       false},
  };
  for (const Case& test : cases) {
    auto sent = HttpClient(test.options).Send(test.context, get(test.url));
    ASSERT_FALSE(sent.has_value()) << test.name;
    EXPECT_EQ(sent.error().error.Message(), test.message) << test.name;
    EXPECT_EQ(sent.error().transient, test.transient) << test.name;
  }
}

TEST(HttpClientTest, CancellationEndsARequestInFlight) {
  const SilentListener silent;  // connects, then never answers
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  const core::Context cancelled = kBackground.WithCancel();
  // Declared after the listener and the context that it refers to, so its destructor requests a
  // stop and joins while both still exist.
  std::jthread canceller([&](std::stop_token stop) {
    // The request is in flight once its connection waits in the listener's backlog.
    pollfd connected{silent.Fd(), POLLIN, 0};
    // poll returns 0 when 5 ms pass without a connection, so the loop goes on until one is
    // pending. The stop request ends it if Send returns without ever connecting; otherwise the
    // join at the end of the test would hang.
    while (!stop.stop_requested() && ::poll(&connected, 1, 5) == 0) {
    }
    cancelled.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto sent = HttpClient({.request_timeout = 60s}).Send(cancelled, get(url));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().error.Message(), "Get \"" + url + "\": context canceled");
  EXPECT_FALSE(sent.error().transient);
  EXPECT_LT(took, 30s) << "the cancellation ends the request, not its minute's time-out";
}

TEST(HttpClientTest, ConnectTimeOut) {
  // A listener with a full backlog drops further connection attempts, so connecting hangs.
  const SilentListener full(0);
  std::vector<int> fillers;
  // On Linux a backlog of 0 can still hold a connection, so one filler might not be enough. They
  // stay open until Send has returned, to keep the queue full.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because an attempt that meets the full queue would otherwise hang the test
    // itself.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)testing::ConnectToLoopback(fillers.back(), full.Port());
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(full.Port()) + "/";
  auto sent = HttpClient({.connect_timeout = 200ms}).Send(kBackground, get(url));
  // Closed before the assertions, since a failing ASSERT returns from the test at once and would
  // leak the descriptors.
  for (const int fd : fillers) ::close(fd);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().error.Message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(full.Port()) + ": i/o timeout");
  EXPECT_TRUE(sent.error().transient);
}

TEST(HttpClientTest, RefusedConnectionsAndBadRequests) {
  const std::string closed_port = std::to_string(testing::ClosedPort());
  const std::string closed = "http://127.0.0.1:" + closed_port + "/x";
  struct Case {
    Request request;
    std::string message;
    bool transient;
  };
  // Only the refused connection is transient, as the other rows are faults of the request that a
  // repeat would not cure. Port 99999 is above the limit of 65535. The last row also targets the
  // closed port, so its header error shows that fields are checked before the client connects.
  const Case cases[] = {
      {get(closed), "Get \"" + closed + "\": dial tcp 127.0.0.1:" + closed_port + ": connection refused", true},
      {get("ftp://127.0.0.1/file"), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"", false},
      {get("http:///path"), "Get \"http:///path\": http: no Host in request URL", false},
      {get("http://127.0.0.1:99999/"), "Get \"http://127.0.0.1:99999/\": net/url: invalid port \"99999\"", false},
      {Request{"GET", closed, {{"X-Evil", "a\r\nInjected: yes"}}, ""},
       "Get \"" + closed + "\": net/http: invalid header field value for \"X-Evil\"", false},
  };
  for (const Case& test : cases) {
    auto sent = HttpClient().Send(kBackground, test.request);
    ASSERT_FALSE(sent.has_value()) << test.request.url;
    EXPECT_EQ(sent.error().error.Message(), test.message);
    // Two rows share the closed URL, so the message is the label that tells them apart.
    EXPECT_EQ(sent.error().transient, test.transient) << test.message;
  }
}

// A one-shot HTTP server on a unix socket that records the request head it receives.
class UnixSocketPeer {
 public:
  explicit UnixSocketPeer(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy adds no terminator. The zeroed address supplies it, because the copy stops one byte
    // short of the array, so the path has to fit in what remains.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    // The socket is listening before the constructor returns, so a client can connect at once,
    // even if the thread has not reached accept yet.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0)
      throw std::runtime_error("unix listener failed");
    thread_ = std::jthread([this] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      std::string head;
      char buffer[512];
      // The head may arrive in several pieces. The search covers everything received so far, so a
      // blank line split between two reads is still found. A closed connection or an error ends
      // the loop as well.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        head.append(buffer, static_cast<std::size_t>(count));
      }
      {
        std::lock_guard lock(mutex_);
        head_ = head;
      }
      // Content-Length has to match the body: "engine!" is 7 bytes long.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nengine!";
      ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~UnixSocketPeer() { ::close(listener_); }

  // Joins the thread first, so the head is complete when it is read. Call it only after a client
  // has connected, as accept would otherwise keep the join waiting, and only once, because joining
  // a thread a second time throws.
  std::string Head() {
    thread_.join();
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::mutex mutex_;
  std::string head_;
  // Declared last, so the mutex and the string it uses are constructed before the thread starts
  // and destroyed after it has been joined.
  std::jthread thread_;
};

TEST(HttpClientTest, UnixSocketDialerSpeaksHttpOverTheSocket) {
  const ScratchDir dir;
  UnixSocketPeer peer(dir / "engine.sock");
  const HttpClient client({.dialer = UnixSocketDialer(dir / "engine.sock")});
  Request request = get("http://docker/v1.41/info?all=1");
  // The connection goes to the socket whatever host the URL names, and this field is the Host
  // value that the peer has to receive.
  request.headers.Set("Host", "api");
  auto response = client.Do(kBackground, request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->body, "engine!");
  const std::string head = peer.Head();
  EXPECT_THAT(head, ::testing::StartsWith("GET /v1.41/info?all=1 HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("Host: api\r\n"));

  // Nothing listens at this path and no such file exists, so connecting fails. The error then
  // names the network as unix and gives the path where a TCP error has address and port.
  const HttpClient missing({.dialer = UnixSocketDialer(dir / "missing.sock")});
  auto refused = missing.Do(kBackground, get("http://docker/_ping"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "Get \"http://docker/_ping\": dial unix " + dir / "missing.sock" + ": no such file or directory");
}

// TLS servers whose certificates come from a test CA or are self-signed; the system roots are the
// test CA alone (SSL_CERT_FILE), so nothing depends on the machine's own roots.
class TlsTrustTest : public ::testing::Test {
 protected:
  // SSL_CERT_DIR names a directory that the fixture does not create, which keeps certificates from
  // the default directory out of the roots.
  TlsTrustTest()
      : ca_(MakeCa()),
        ca_file_(WriteFile(dir_ / "ca.pem", ca_.certificate_pem)),
        roots_file_(ScopedEnv("SSL_CERT_FILE", ca_file_)),
        roots_dir_(ScopedEnv("SSL_CERT_DIR", dir_ / "no-roots-here")) {}

  // A server with `identity`, answering "secret data".
  std::unique_ptr<HttpServer> serve(const TestIdentity& identity) {
    return startServer(
        [](const ServerRequest&) {
          return ServerResponse{200, {}, "secret data"};
        },
        TlsIdentity{identity.certificate_pem, identity.key_pem});
  }

  // The order of these members matters: ca_file_ is written into dir_ from ca_, and the variables
  // refer to paths in that directory. Destruction runs in reverse, so the variables' objects go
  // before the directory does.
  ScratchDir dir_;
  TestIdentity ca_;
  std::string ca_file_;
  ScopedEnv roots_file_;
  ScopedEnv roots_dir_;
};

TEST_F(TlsTrustTest, SystemRootsCheckTheChainAndTheName) {
  const TestIdentity local = MakeCertificate("local", "DNS:localhost", &ca_);
  const TestIdentity other_ca = MakeCa("Other CA");
  // This certificate carries both the name and the address, so its unknown issuer is the only
  // thing left to reject.
  const TestIdentity stranger = MakeCertificate("stranger", "DNS:localhost,IP:127.0.0.1", &other_ca);
  struct Case {
    std::string name;
    const TestIdentity* server;
    std::string host;
    std::string failure;  // empty: accepted
  };
  const Case cases[] = {
      {"right name", &local, "localhost", ""},
      {"wrong address", &local, "127.0.0.1", "tls: failed to verify certificate: IP address mismatch"},
      {"unknown issuer", &stranger, "127.0.0.1",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const Case& test : cases) {
    auto server = serve(*test.server);
    const std::string url = "https://" + test.host + ":" + port(*server) + "/";
    auto sent = HttpClient().Send(kBackground, get(url));
    if (test.failure.empty()) {
      ASSERT_TRUE(sent.has_value()) << test.name << ": " << sent.error().error.Message();
      EXPECT_EQ(sent->body, "secret data");
    } else {
      ASSERT_FALSE(sent.has_value()) << test.name;
      EXPECT_EQ(sent.error().error.Message(), "Get \"" + url + "\": " + test.failure) << test.name;
      EXPECT_FALSE(sent.error().transient) << test.name;
    }
  }
}

TEST_F(TlsTrustTest, HostNameMismatchIsRefused) {
  // Issued by the CA that the roots contain, so the name is the only possible reason for the
  // refusal.
  auto server = serve(MakeCertificate("other", "DNS:other.test", &ca_));
  auto response = HttpClient().Do(kBackground, get("https://localhost:" + port(*server) + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error().Message(), HasSubstr("tls: failed to verify certificate: hostname mismatch"));
}

TEST_F(TlsTrustTest, RootsAreReadFromCertificateDirectories) {
  const ScratchDir roots;
  // OpenSSL's own directory lookup expects files named by subject hash. This plain name is found
  // only if the directory's files are read for their contents.
  WriteFile(roots / "test-ca.pem", ca_.certificate_pem);
  // A file without a certificate must not spoil the rest of the directory.
  WriteFile(roots / "README", "not a certificate");
  // Replaces the fixture's root file with a missing one, so that trust can come from the
  // directories alone.
  const ScopedEnv no_file("SSL_CERT_FILE", dir_ / "missing.pem");
  // The variable holds a list separated by colons. Its first entry does not exist and has to be
  // passed over to reach the second.
  const ScopedEnv directories("SSL_CERT_DIR", dir_ / "missing-dir" + ":" + roots.Path());
  auto server = serve(MakeCertificate("local", "IP:127.0.0.1", &ca_));
  auto response = HttpClient().Do(kBackground, get("https://127.0.0.1:" + port(*server) + "/"));
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->body, "secret data");
}

TEST_F(TlsTrustTest, PinnedCertificateIsAcceptedBesideTheRoots) {
  const TestIdentity pinned = MakeCertificate("pinned", "DNS:pinned.test");
  // The file holds a second, unrelated certificate after the pinned one, so a match must work in a
  // file with several.
  const std::string pinned_file =
      WriteFile(dir_ / "pinned.pem", pinned.certificate_pem + MakeCa("Extra").certificate_pem);
  // Made with the same arguments as the pinned certificate but generated separately, so a match by
  // name alone would wrongly accept it.
  const std::string other_file =
      WriteFile(dir_ / "other.pem", MakeCertificate("pinned", "DNS:pinned.test").certificate_pem);
  const TestIdentity trusted = MakeCertificate("local", "IP:127.0.0.1", &ca_);
  struct Case {
    std::string name;
    const TestIdentity* server;
    std::string pinned_file;
    std::string failure;
  };
  // A pin adds to the roots and does not replace them: the last row is accepted although its
  // pinned file holds some other certificate.
  const Case cases[] = {
      {"the pinned certificate, whatever its name", &pinned, pinned_file, ""},
      {"a different self-signed certificate", &pinned, other_file,
       "tls: failed to verify certificate: self-signed certificate"},
      {"a certificate the roots trust", &trusted, other_file, ""},
  };
  for (const Case& test : cases) {
    auto server = serve(*test.server);
    const std::string url = "https://127.0.0.1:" + port(*server) + "/";
    auto sent = HttpClient({.pinned_certificate_file = test.pinned_file}).Send(kBackground, get(url));
    if (test.failure.empty()) {
      ASSERT_TRUE(sent.has_value()) << test.name << ": " << sent.error().error.Message();
      EXPECT_EQ(sent->body, "secret data");
    } else {
      ASSERT_FALSE(sent.has_value()) << test.name;
      EXPECT_EQ(sent.error().error.Message(), "Get \"" + url + "\": " + test.failure) << test.name;
    }
  }
}

}  // namespace
}  // namespace mivra::net
