// The checks of a certificate request, the failures before any server takes part, and the nonce
// handling of the ACME session against a small in-test server (pebble itself is in the integration tests).
#include "cert/acme_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "cert/acme.h"
#include "core/go_format.h"
#include "net/http_server.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"

namespace mivra::cert {
namespace {

using ::testing::HasSubstr;

// A request that passes Validate, from which each test changes just what it examines.
// PortForTlsAlpn01 may stay 0 because that challenge is off.
AcmeClient validClient() {
  return AcmeClient{.Email = "a@b.test",
                    .ServerURL = "http://127.0.0.1:1/dir",
                    .UseHttp01 = true,
                    .UseTlsAlpn01 = false,
                    .PortForHttp01 = 80,
                    .PortForTlsAlpn01 = 0,
                    .OutCertPath = "/tmp/c",
                    .OutPrivPath = "/tmp/k",
                    .Domains = {"x.test"}};
}

TEST(AcmeClientTest, ValidateReportsTheFirstProblem) {
  struct Case {
    const char* name;
    void (*change)(AcmeClient&);
    const char* message;
  };
  // Each change breaks an otherwise valid request. The first one clears two fields at once, so its
  // message shows that the email is checked before the server url.
  const Case cases[] = {
      {"email and server url empty",
       [](AcmeClient& c) {
         c.Email.clear();
         c.ServerURL.clear();
       },
       "email can't be empty"},
      {"server url empty", [](AcmeClient& c) { c.ServerURL.clear(); }, "server url can't be empty"},
      {"no challenge", [](AcmeClient& c) { c.UseHttp01 = false; }, "neither http-01 nor tls-alpn-01 used"},
      {"http-01 port 0", [](AcmeClient& c) { c.PortForHttp01 = 0; }, "challenge port for http-01 can not be zero"},
      {"tls-alpn-01 port 0 with http-01 off",
       [](AcmeClient& c) {
         // With http-01 off, its own zero port must not be reported: the message has to name the
         // tls-alpn-01 port, which is still 0 from validClient.
         c.UseHttp01 = false;
         c.PortForHttp01 = 0;
         c.UseTlsAlpn01 = true;
       },
       "challenge port for tls-alpn-01 can not be zero"},
      {"no certificate path", [](AcmeClient& c) { c.OutCertPath.clear(); }, "out certificate path can not be empty"},
      {"no key path", [](AcmeClient& c) { c.OutPrivPath.clear(); }, "out private ket path can not be empty"},
      {"no domains", [](AcmeClient& c) { c.Domains.clear(); }, "domains list can not be empty"},
  };
  for (const Case& c : cases) {
    // A fresh client for each case, so that one case's damage does not carry over into the next.
    AcmeClient client = validClient();
    c.change(client);
    const auto checked = client.Validate();
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().Message(), c.message) << c.name;
    // IssueCertificate returns the check's failure unchanged.
    const auto issued = client.IssueCertificate(core::Context::Background());
    ASSERT_FALSE(issued.has_value()) << c.name;
    EXPECT_EQ(issued.error().Message(), c.message) << c.name;
  }
  // Guards the table: if the base request were itself refused, the cases above could fail for a
  // reason other than their change.
  EXPECT_TRUE(validClient().Validate().has_value());
}

TEST(AcmeClientTest, ADirectoryThatDoesNotAnswer) {
  testing::ScratchDir scratch;
  AcmeClient client = validClient();
  // Kept in a variable because the expected message quotes the same url, with a port that is known
  // only at run time.
  const std::string url = core::Sprintf("http://127.0.0.1:%d/dir", testing::ClosedPort());
  client.ServerURL = url;
  // Paths in the scratch directory instead of the fixed ones under /tmp, so that a file left by
  // something else cannot upset the check that no certificate was written.
  client.OutCertPath = scratch / "cert.crt";
  client.OutPrivPath = scratch / "priv.key";
  const auto issued = client.IssueCertificate(core::Context::Background());
  ASSERT_FALSE(issued.has_value());
  EXPECT_THAT(issued.error().Message(),
              ::testing::StartsWith(core::Sprintf(
                  "failed to create new acme client with user '{a@b.test <nil>}' for domains [\"x.test\"]: acme: "
                  "failed to read the directory: Get %q: dial tcp ",
                  url)));
  EXPECT_THAT(issued.error().Message(), HasSubstr("connection refused"));
  EXPECT_FALSE(std::filesystem::exists(client.OutCertPath));
}

// The protected header of a flattened JWS text.
nlohmann::json protectedHeader(const std::string& jws) {
  // The field is base64url without padding, while EVP_DecodeBlock takes the standard alphabet in
  // groups of four characters. So the two differing characters are mapped back and '=' is added
  // until the length divides by four.
  std::string encoded = nlohmann::json::parse(jws).at("protected").get<std::string>();
  for (char& c : encoded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (encoded.size() % 4 != 0) encoded += '=';
  // As long as the encoded text, which is more than enough: four characters decode to at most
  // three bytes.
  std::string decoded(encoded.size(), '\0');
  // The returned size counts padding as zero bytes. A header of 16 bytes is 22 characters, padded
  // to 24, and comes back as 18 bytes, the last two of them zero.
  const int size =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                      reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  decoded.resize(static_cast<std::size_t>(size));
  // Cutting after the last brace drops those zero bytes, which the JSON parser would reject.
  return nlohmann::json::parse(decoded.substr(0, decoded.rfind('}') + 1));
}

// A directory, a nonce source and an account endpoint that refuses the first `refusals` nonces.
class NonceServer {
 public:
  explicit NonceServer(int refusals) : refusals_(refusals) {
    // The handler keeps a pointer to this object, so the object has to stay where it was built.
    auto started = net::HttpServer::Start({}, [this](const net::ServerRequest& request) { return answer(request); });
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
    // The port is known only once the server has started. Tests take the address from base_, so
    // their requests come after this assignment.
    base_ = core::Sprintf("http://127.0.0.1:%d", server_->Port());
  }

  std::string base_;
  // Held by answer for the whole of a request, so that the counters and the nonce list change
  // together. The tests read the list without it, once the client's call has returned.
  std::mutex mutex_;
  std::vector<std::string> account_nonces_;  // the nonce of each account request, in order

 private:
  net::ServerResponse answer(const net::ServerRequest& request) {
    std::lock_guard lock(mutex_);
    // A number is used up by each request, even by the directory, which does not send its nonce.
    // With one directory request the nonce source therefore hands out "nonce-2", and the reply to
    // the first account request carries "nonce-3".
    const std::string nonce = "nonce-" + std::to_string(++issued_);
    if (request.target == "/dir") {
      const nlohmann::json directory = {
          {"newNonce", base_ + "/nonce"}, {"newAccount", base_ + "/account"}, {"newOrder", base_ + "/order"}};
      return {200, {{"Content-Type", "application/json"}}, directory.dump()};
    }
    if (request.target == "/nonce") return {200, {{"Replay-Nonce", nonce}}, ""};
    account_nonces_.push_back(protectedHeader(request.body).at("nonce").get<std::string>());
    // Counts down after the comparison: with refusals at 1 the first account request sees 1 and is
    // refused, the second sees 0 and is accepted. The refusal brings a new nonce too, which is
    // what the client should retry with.
    if (refusals_-- > 0) {
      return {400,
              {{"Content-Type", "application/problem+json"}, {"Replay-Nonce", nonce}},
              R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})"};
    }
    return {201, {{"Location", base_ + "/account/1"}, {"Replay-Nonce", nonce}}, R"({"status":"valid"})"};
  }

  int refusals_;
  int issued_ = 0;
  // Declared last and so destroyed first, while the mutex and counters that its handler uses still
  // exist.
  std::unique_ptr<net::HttpServer> server_;
};

TEST(AcmeSessionTest, ARefusedNonceIsReplacedOnce) {
  NonceServer server(/*refusals=*/1);
  auto key = AccountKey::Generate();
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  auto session = AcmeSession::Open(core::Context::Background(), server.base_ + "/dir", std::move(*key));
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  auto account = (*session)->NewAccount(core::Context::Background(), "a@b.test");
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  EXPECT_EQ(*account, server.base_ + "/account/1");
  // The second request carries the nonce of the refusal, not another one from the nonce source.
  EXPECT_EQ(server.account_nonces_, (std::vector<std::string>{"nonce-2", "nonce-3"}));
}

// The server would accept a third request, so the error together with exactly two recorded nonces
// shows that the client gives up after a single retry.
TEST(AcmeSessionTest, ASecondRefusalIsTheError) {
  NonceServer server(/*refusals=*/2);
  auto key = AccountKey::Generate();
  ASSERT_TRUE(key.has_value());
  auto session = AcmeSession::Open(core::Context::Background(), server.base_ + "/dir", std::move(*key));
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  auto account = (*session)->NewAccount(core::Context::Background(), "a@b.test");
  ASSERT_FALSE(account.has_value());
  // The message is built from the method, the url, the HTTP status and the type and detail of the
  // problem document that answer sends.
  EXPECT_EQ(account.error().Message(),
            core::Sprintf("acme: POST %q: 400 Bad Request: urn:ietf:params:acme:error:badNonce: JWS has an invalid "
                          "anti-replay nonce",
                          server.base_ + "/account"));
  EXPECT_EQ(account.error().HttpStatus(), 400);
  EXPECT_EQ(server.account_nonces_.size(), 2u);
}

// An ACME server that, like some real ones, moves an order to ready only a while after its last
// authorisation became valid, and refuses to finalise it before.
class SlowOrderServer {
 public:
  SlowOrderServer() {
    auto started = net::HttpServer::Start({}, [this](const net::ServerRequest& request) { return answer(request); });
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
    base_ = core::Sprintf("http://127.0.0.1:%d", server_->Port());
  }

  std::string base_;
  // Its certificate is what /cert serves. The finalize request's body is not read, so this
  // certificate has no connection with the client's key; the test only compares the bytes.
  const testing::TestIdentity issued_ = testing::MakeCa("issued");
  std::mutex mutex_;
  // Finalize requests that came before the order was ready; each was answered with 403.
  int early_finalizations_ = 0;

 private:
  net::ServerResponse answer(const net::ServerRequest& request) {
    std::lock_guard lock(mutex_);
    // Built before the target is looked at, so each reply, even the 404, brings a fresh nonce for
    // the client's next signed request.
    net::Headers headers{{"Replay-Nonce", "nonce-" + std::to_string(++nonces_)}, {"Content-Type", "application/json"}};
    // Captures headers by reference, so a Location set just before the call is part of the reply.
    const auto json = [&](int status, const nlohmann::json& body) {
      return net::ServerResponse{status, headers, body.dump()};
    };
    // The order as first created. Later replies copy it and change the status, so the links stay
    // the same throughout.
    const nlohmann::json order = {
        {"status", "pending"}, {"authorizations", {base_ + "/authz/1"}}, {"finalize", base_ + "/finalize"}};
    if (request.target == "/dir")
      return json(200,
                  {{"newNonce", base_ + "/nonce"}, {"newAccount", base_ + "/account"}, {"newOrder", base_ + "/order"}});
    if (request.target == "/nonce") return {200, headers, ""};
    if (request.target == "/account") {
      headers.Set("Location", base_ + "/account/1");
      return json(201, {{"status", "valid"}});
    }
    if (request.target == "/order") {
      headers.Set("Location", base_ + "/order/1");
      return json(201, order);
    }
    // Valid from the start and without a list of challenges, so nothing has to listen on the
    // http-01 port. The identifier matches the domain in validClient.
    if (request.target == "/authz/1")
      return json(200, {{"status", "valid"}, {"identifier", {{"type", "dns"}, {"value", "x.test"}}}});
    if (request.target == "/order/1") {
      nlohmann::json now = order;
      // The first read makes the count 1 and says "pending", the second makes it 2 and says
      // "ready". Once finalized the status is "valid" and the count no longer moves.
      now["status"] = finalized_ ? "valid" : ++order_reads_ < 2 ? "pending" : "ready";
      if (finalized_) now["certificate"] = base_ + "/cert";
      return json(200, now);
    }
    if (request.target == "/finalize") {
      // Uses the same limit as the order's status: a client that goes straight from the valid
      // authorisation to finalize, or does so after a single read that said "pending", is refused
      // here.
      if (order_reads_ < 2) {
        ++early_finalizations_;
        return json(403, {{"type", "urn:ietf:params:acme:error:orderNotReady"}, {"detail", "order is pending"}});
      }
      finalized_ = true;
      // Answers "processing" without a certificate link, so the client has to read the order once
      // more to learn where the certificate is.
      nlohmann::json processing = order;
      processing["status"] = "processing";
      return json(200, processing);
    }
    if (request.target == "/cert") return {200, headers, issued_.certificate_pem};
    return {404, headers, ""};
  }

  int nonces_ = 0;
  int order_reads_ = 0;
  bool finalized_ = false;
  std::unique_ptr<net::HttpServer> server_;
};

TEST(AcmeClientTest, FinalizesOnlyOnceTheOrderIsReady) {
  SlowOrderServer server;
  const testing::ScratchDir dir;
  AcmeClient client = validClient();
  client.ServerURL = server.base_ + "/dir";
  client.OutCertPath = dir / "cert.crt";
  client.OutPrivPath = dir / "priv.key";
  auto issued = client.IssueCertificate(core::Context::Background());
  ASSERT_TRUE(issued.has_value()) << issued.error().Message();
  // Checked apart from success, since a client that finalized too early, got the 403 and then
  // tried again could still end up with a certificate.
  EXPECT_EQ(server.early_finalizations_, 0);
  EXPECT_EQ(testing::ReadFile(dir / "cert.crt"), server.issued_.certificate_pem);
  EXPECT_THAT(testing::ReadFile(dir / "priv.key"), HasSubstr("PRIVATE KEY"));
}

TEST(AcmeClientTest, RetryAfterInSecondsOrAsAnHttpDate) {
  using namespace std::chrono_literals;
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  // An empty field stands for a reply without the header; wait is the expected delay counted from
  // now.
  struct Case {
    std::optional<std::string> field;
    std::chrono::seconds wait;
  };
  // The three date forms that HTTP allows are each measured against 08:49:37, so 08:50:07 gives 30
  // seconds. A negative number, a number with trailing text, a date already past and unreadable
  // text all give zero instead of an error.
  const Case cases[] = {
      {std::nullopt, 0s},
      {"120", 120s},
      {"-5", 0s},
      {"12 s", 0s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10s},
      {"Sun Nov  6 08:49:42 1994", 5s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},
      {"tomorrow", 0s},
  };
  for (const Case& test : cases) {
    net::Headers headers;
    // Left unset for the first case, which tests a missing header and not an empty one.
    if (test.field) headers.Set("Retry-After", *test.field);
    EXPECT_EQ(RetryAfter(headers, now), test.wait) << test.field.value_or("(none)");
  }
}

}  // namespace
}  // namespace mivra::cert
