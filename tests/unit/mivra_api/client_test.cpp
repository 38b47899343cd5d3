/*
 * Runs the API client over TLS against a fake control plane and checks what it sends, returns and
 * logs. Most tests start with connect(), which logs in with the fake's own credentials, so the
 * login is the first request the fake records and the first line in the logger. They then call an
 * endpoint, after queuing canned answers where a failure is wanted, and compare the result with
 * the recorded requests. Tests of login, certificates and the proxy build their own client,
 * because there creating it is the step under test.
 */
#include "mivra/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/go_format.h"
#include "support/fake_control_plane.h"
#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"

namespace mivra {
namespace {

using testing::CannedAnswer;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeControlPlane;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps every line the client logs.
class RecordingLogger final : public Logger {
 public:
  // The level goes in front of the text, so one string comparison checks both.
  void Debug(const std::string& message) override { add("debug: " + message); }
  void Warning(const std::string& message) override { add("warning: " + message); }
  void Error(const std::string& message) override { add("error: " + message); }
  // Returns a copy made under the lock, so a test can walk through the lines even if the client
  // logs more meanwhile.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Guards lines_, so messages may arrive from several threads.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// GoogleTest builds a new fixture for each test, so recorded requests, queued answers and log
// lines never carry over.
class ClientTest : public ::testing::Test {
 protected:
  // A client logged in to the fake, trusting its certificate.
  std::unique_ptr<Client> connect() {
    // The fake's address has no slash at its end, and request paths such as "auth/login" are put
    // straight after the base address, so the slash is added here.
    auto client = NewClient(core::Context::Background(), fake_.Url() + "/",
                            EmailAndPasswordAuthenticator(FakeControlPlane::kEmail, FakeControlPlane::kPassword),
                            {WithTrustedCertificate(fake_.CertificateFile()), WithLogger(logger_)});
    // Records the failure and returns null, because GoogleTest's fatal assertions cannot be used
    // in a function that returns a value. Each caller therefore has to check for null before using
    // the client.
    if (!client) ADD_FAILURE() << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  // The paths the fake received, in order.
  std::vector<std::string> paths() {
    std::vector<std::string> seen;
    for (const auto& request : fake_.Requests()) seen.push_back(request.method + " " + request.path);
    return seen;
  }

  FakeControlPlane fake_;
  // Shared with the client, so the test can read the lines whatever the client does with its own
  // copy of the pointer.
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  const core::Context ctx_ = core::Context::Background();
};

TEST_F(ClientTest, LogsInAndSendsTheTokenWithEveryRequest) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Credentials.AccessToken, FakeControlPlane::kToken);
  EXPECT_EQ(client->Credentials.TokenType, "Bearer");
  EXPECT_EQ(client->Credentials.ExpiresAt, "2030-01-01 00:00:00");
  // The default, which the retry tests replace with their own values.
  EXPECT_EQ(client->Retries, 5);

  auto created = client->ComputeResources.Create(ctx_, {.Name = "n", .Host = "h"});
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  auto networks = client->ComputeResources.Networks(ctx_, created->Id);
  ASSERT_TRUE(networks.has_value()) << networks.error().Message();
  ASSERT_EQ(networks->size(), 1u);
  // The fake builds the network's id from the resource's id, so this shows that the right resource
  // was asked for.
  EXPECT_EQ(networks->front().Id, "net-" + std::to_string(created->Id));
  EXPECT_EQ(networks->front().MaskSize, 24);

  const auto requests = fake_.Requests();
  // The login, the creation and the network list, in that order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "auth/login");
  EXPECT_EQ(requests[0].body, R"({"email":"admin@example.com","password":"s3cret"})");
  EXPECT_EQ(requests[2].path, "compute_resources/" + std::to_string(created->Id) + "/networks");
  for (const auto& request : requests) EXPECT_EQ(request.user_agent, kUserAgent);
  // The login goes out before there is a token, so it has no authorization header. Later requests
  // send the token type and the token that the login returned.
  EXPECT_EQ(requests[0].authorization, "");
  EXPECT_EQ(requests[2].authorization, "Bearer token-1");
}

TEST_F(ClientTest, RefusesACertificateItWasNotGiven) {
  auto client = NewClient(ctx_, fake_.Url() + "/", EmailAndPasswordAuthenticator("a", "b"));
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().Message(), HasSubstr("tls: failed to verify certificate"));
  // The TLS handshake fails before any HTTP is sent, so the email and password never leave the
  // client.
  EXPECT_TRUE(fake_.Requests().empty());

  // Trusting some certificate is not enough. This one is valid in itself but does not vouch for
  // the fake, so the connection must fail as before.
  const testing::TestIdentity other = testing::MakeCertificate("mivra.example.com", "DNS:mivra.example.com");
  const testing::ScratchDir dir;
  auto pinned_other = NewClient(ctx_, fake_.Url() + "/", EmailAndPasswordAuthenticator("a", "b"),
                                {WithTrustedCertificate(testing::WriteFile(dir / "other.crt", other.certificate_pem))});
  ASSERT_FALSE(pinned_other.has_value());
  EXPECT_THAT(pinned_other.error().Message(), HasSubstr("tls: failed to verify certificate"));
}

TEST_F(ClientTest, AFailedLoginIsAnHTTPError) {
  auto client = NewClient(ctx_, fake_.Url() + "/", EmailAndPasswordAuthenticator(FakeControlPlane::kEmail, "wrong"),
                          {WithTrustedCertificate(fake_.CertificateFile())});
  ASSERT_FALSE(client.has_value());
  // The message joins the request, the status and the "message" text of the JSON body. The status
  // can also be read on its own.
  EXPECT_EQ(client.error().Message(), "HTTP POST auth/login returns 401 status code: Invalid credentials.");
  EXPECT_EQ(client.error().HttpStatus(), 401);
}

TEST_F(ClientTest, ALoginAnswerThatDoesNotDecodeKeepsTheTokenOutOfTheError) {
  // One answer is JSON cut off in the middle and the other is not JSON at all. Both contain the
  // token, so an error that quoted the body would leak it.
  for (const std::string answer : {R"({"data":{"credentials":{"access_token":"tok-SECRET","token_type":)",
                                   "access_token=tok-SECRET&token_type=Bearer"}) {
    // A queued answer serves one request, so each round has to queue its own.
    fake_.Inject("POST", "auth/login", {{200, answer}});
    auto client = NewClient(ctx_, fake_.Url() + "/",
                            EmailAndPasswordAuthenticator(FakeControlPlane::kEmail, FakeControlPlane::kPassword),
                            {WithTrustedCertificate(fake_.CertificateFile()), WithLogger(logger_)});
    ASSERT_FALSE(client.has_value()) << answer;
    // Comparing the whole text leaves no room for a piece of the answer to slip in.
    EXPECT_EQ(client.error().Message(), "failed to decode the login answer: not the expected JSON");
  }
}

TEST_F(ClientTest, AMissingTrustedCertificateFallsBackToTheSystemRootsWithAWarning) {
  const testing::ScratchDir dir;
  const std::string missing = dir / "cert.crt";
  // The missing file by itself does not stop the client from being created. The failure comes
  // later, from the handshake with a server that the system's roots do not know.
  auto client = NewClient(ctx_, fake_.Url() + "/", EmailAndPasswordAuthenticator("a", "b"),
                          {WithTrustedCertificate(missing), WithLogger(logger_)});
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().Message(), HasSubstr("tls: failed to verify certificate"))
      << "the fake's self-signed certificate is no system root";
  EXPECT_THAT(logger_->Lines(), ::testing::Contains("warning: trusted certificate " + core::Quote(missing) +
                                                    " does not exist; only the system's roots are trusted"));

  // Once the file is there, the next client trusts it.
  std::filesystem::copy_file(fake_.CertificateFile(), missing);
  EXPECT_TRUE(NewClient(ctx_, fake_.Url() + "/",
                        EmailAndPasswordAuthenticator(FakeControlPlane::kEmail, FakeControlPlane::kPassword),
                        {WithTrustedCertificate(missing)})
                  .has_value());
}

TEST_F(ClientTest, TunnelsThroughTheProxyOfTheEnvironment) {
  const std::string fake_url = fake_.Url();
  const std::size_t colon = fake_url.rfind(':');
  const std::string port = fake_url.substr(colon + 1, fake_url.find('/', colon) - colon - 1);
  testing::ConnectProxy proxy(static_cast<std::uint16_t>(std::stoi(port)));
  const testing::ScopedEnv https_proxy("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.Port()));
  // Neither entry matches mivra.example.com, so a filled NO_PROXY must not keep this host from
  // going through the proxy.
  const testing::ScopedEnv no_proxy("NO_PROXY", "other.example.com, .internal");
  // The name is never looked up here: the proxy connects to the fake whatever name it is asked for.
  auto client = NewClient(ctx_, "https://mivra.example.com:" + port + "/api/v1/",
                          EmailAndPasswordAuthenticator(FakeControlPlane::kEmail, FakeControlPlane::kPassword),
                          {WithTrustedCertificate(fake_.CertificateFile())});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto plans = (*client)->Plans.List(ctx_);
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  const std::string connect = "CONNECT mivra.example.com:" + port + " HTTP/1.1";
  // Two tunnels for two requests: the login and the list each open their own connection.
  EXPECT_THAT(proxy.Requests(), ElementsAre(connect, connect));
  EXPECT_THAT(paths(), ElementsAre("POST auth/login", "GET plans"));
}

// Creating a plan succeeds only with 201, so each row here must come back as an error, including
// the one with status 200.
TEST_F(ClientTest, StatusRules) {
  struct Case {
    std::string name;
    CannedAnswer answer;
    std::string error;
  };
  // From 404 up the error is the status and the raw body. Below that it names the request and
  // takes the text from the JSON "message", which is empty for the 200 row. A body that is not a
  // JSON object is shown as it came, with its newline. In the row with mixed case keys, the body's
  // PATCH, x/1 and 409 replace the real POST, plans and 400.
  const Case cases[] = {
      {"404 and above are plain errors with the body",
       {422, R"({"message":"The name has already been taken."})"},
       R"(HTTP 422: {"message":"The name has already been taken."})"},
      {"a success other than 201", {200, R"({"data":{"id":1}})"}, "HTTP POST plans returns 200 status code: "},
      {"a JSON message",
       {401, R"({"message":"Unauthenticated."})"},
       "HTTP POST plans returns 401 status code: Unauthenticated."},
      {"a body that is not JSON", {403, "Forbidden\n"}, "HTTP POST plans returns 403 status code: Forbidden\n"},
      {"JSON keys in any case replace the request's",
       {400, R"({"METHOD":"PATCH","Path":"x/1","http_code":409,"Message":"conflict"})"},
       "HTTP PATCH x/1 returns 409 status code: conflict"},
      {"a JSON body of another shape", {400, R"(["a"])"}, R"(HTTP POST plans returns 400 status code: ["a"])"},
  };
  auto client = connect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    // Queued after the login and for this path alone, so the next creation receives exactly this
    // answer.
    fake_.Inject("POST", "plans", {c.answer});
    auto created = client->Plans.Create(ctx_, {.Name = "p"});
    ASSERT_FALSE(created.has_value()) << c.name;
    EXPECT_EQ(created.error().Message(), c.error) << c.name;
  }
}

TEST_F(ClientTest, Retries502AsManyTimesAsRetriesSays) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  const CannedAnswer bad_gateway{502, "<html>bad gateway</html>"};

  // Retries counts all attempts, the first one included: two answers of 502 and then a good one
  // fit into 3.
  client->Retries = 3;
  fake_.Inject("GET", "plans", {bad_gateway, bad_gateway});
  auto listed = client->Plans.List(ctx_);
  EXPECT_TRUE(listed.has_value()) << listed.error().Message();

  // With 2, both attempts meet a 502 and the call gives up. The error names the status but leaves
  // out the HTML body.
  client->Retries = 2;
  fake_.Inject("GET", "plans", {bad_gateway, bad_gateway});
  listed = client->Plans.List(ctx_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Message(), "HTTP 502");

  // However high Retries is, ten answers of 502 end the call. Only ten are queued, so an eleventh
  // request would get a normal answer and the list would succeed.
  client->Retries = 20;
  fake_.Inject("GET", "plans", std::vector<CannedAnswer>(10, bad_gateway));
  listed = client->Plans.List(ctx_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Message(), "exceeded retry limit");

  const auto sent = paths();
  // Adds up the attempts of the three parts, 15 in all. This catches extra requests that the
  // returned errors alone would not show.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET plans"), 3 + 2 + 10);
}

TEST_F(ClientTest, RetriesTransportFailuresAfterAWait) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  // Accepts each connection and closes it at once: every attempt is a transport failure.
  testing::ClosingListener closing;
  // Changed only after the login, so the connections counted below all belong to the list call.
  client->BaseURL = "https://127.0.0.1:" + std::to_string(closing.Port()) + "/api/v1/";
  client->Retries = 3;
  const auto started = std::chrono::steady_clock::now();
  auto listed = client->Plans.List(ctx_);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(closing.Accepted(), 3) << "one connection per attempt";
  // Three attempts have two gaps between them. Only a lower bound is checked, since a slow machine
  // can make the call longer but never shorter.
  EXPECT_GE(took, std::chrono::seconds(2)) << "a 1 s wait after each failed attempt but the last";

  // An ended context is no transport failure: one attempt, no wait.
  const core::Context ended = ctx_.WithCancel();
  ended.Cancel();
  // Points back at the working server, so that the ended context is the only thing left that can
  // make the call fail.
  client->BaseURL = fake_.Url() + "/";
  listed = client->Plans.List(ended);
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().Message(), HasSubstr("context canceled"));
}

TEST_F(ClientTest, ListsReadTheFirstPageOnly) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  // Three plans with a page size of 2 leave "c" on a second page.
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(client->Plans.Create(ctx_, {.Name = name}).has_value());
  fake_.SetPageSize(2);
  auto plans = client->Plans.List(ctx_);
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[1].Name, "b");
  const auto sent = paths();
  // The list is cut off without an error and no second page is requested, so callers must not take
  // the result as complete.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET plans"), 1);
}

TEST_F(ClientTest, UsersFilterBecomesTheQuery) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  fake_.AddUser("a@example.com");
  // The filter's name has square brackets, which are percent-encoded in the query as %5B and %5D.
  auto users = client->Users.List(ctx_, {.Status = "active"});
  ASSERT_TRUE(users.has_value()) << users.error().Message();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ(users->front().Email, "a@example.com");
  ASSERT_TRUE(client->Users.List(ctx_, {}).has_value());
  const auto requests = fake_.Requests();
  // The filtered list is the request before the last one. The last used an empty filter, which
  // must add no query at all.
  EXPECT_EQ(requests[requests.size() - 2].query, "filter%5Bstatus%5D=active");
  EXPECT_EQ(requests.back().query, "");
}

TEST_F(ClientTest, RequestBodiesKeepTheirKeyOrderAndLeaveOutEmptyValues) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  // The password is not set, so its key is missing from the expected body instead of being sent
  // empty.
  ASSERT_TRUE(client->Users.Create(ctx_, {.Email = "u@example.com", .Status = "active", .Roles = {2}}).has_value());
  // Added directly in the fake, which sends no request and so adds nothing to the bodies compared
  // below.
  const std::int64_t user = fake_.AddUser("v@example.com");
  // An update sends only the fields that were set.
  ASSERT_TRUE(client->Users.Update(ctx_, user, {.Password = "p", .LanguageId = 2}).has_value());
  // IP blocks follow another rule: unset text fields such as the gateway are sent as empty
  // strings.
  ASSERT_TRUE(
      client->IPBlocks.Create(ctx_, {.Name = "b", .Type = "IPv6", .Range = "2001:db8::/64", .Subnet = 64}).has_value());
  // Plans send their false and zero values too. The three params are disk, RAM and virtual CPUs in
  // that order, and the limits are total bytes and then total operations.
  ASSERT_TRUE(client->Plans
                  .Create(ctx_, {.Name = "p",
                                 .Params = {10, 1024, 1},
                                 .StorageType = "fb",
                                 .ImageFormat = "qcow2",
                                 .Limits = {{true, 100}, {false, 0}},
                                 .TokensPerHour = 0.5,
                                 .TokensPerMonth = 360,
                                 .IsVisible = true})
                  .has_value());
  auto resource = client->ComputeResources.Create(ctx_, {.Name = "n",
                                                         .Host = "h",
                                                         .Login = "root",
                                                         .Port = 22,
                                                         .Type = "lkey",
                                                         .Key = "PRIVATE",
                                                         .AgentPort = 8080,
                                                         .IpBlocks = {7},
                                                         .Locations = {1}});
  ASSERT_TRUE(resource.has_value()) << resource.error().Message();
  // The empty third value leaves out the "thin_pool" key, while the next storage sets it to "pool"
  // and sends it.
  ASSERT_TRUE(client->ComputeResources.StorageCreate(ctx_, resource->Id, {1, "/var/lib/a", "", true}).has_value());
  ASSERT_TRUE(client->ComputeResources.StorageCreate(ctx_, resource->Id, {3, "/dev/vg", "pool", false}).has_value());

  std::vector<std::string> bodies;
  // Leaves out the login and any reads, so that one body remains for each create or update call
  // above.
  for (const auto& request : fake_.Requests()) {
    if (request.method != "GET" && request.path != "auth/login") bodies.push_back(request.body);
  }
  // The bodies are compared as text, not as parsed JSON, so a changed key order or an extra empty
  // field fails the test.
  EXPECT_THAT(
      bodies,
      ElementsAre(
          R"({"email":"u@example.com","status":"active","roles":[2]})", R"({"password":"p","language_id":2})",
          R"({"name":"b","type":"IPv6","gateway":"","ns_1":"","ns_2":"","netmask":"","from":"","to":"","range":"2001:db8::/64","subnet":64})",
          R"({"name":"p","params":{"disk":10,"ram":1024,"vcpu":1},"storage_type":"fb","image_format":"qcow2",)"
          R"("limits":{"total_bytes":{"is_enabled":true,"limit":100},"total_iops":{"is_enabled":false,"limit":0}},)"
          R"("tokens_per_hour":0.5,"tokens_per_month":360,"position":0,"is_visible":true,"is_default":false,)"
          R"("is_snapshots_enabled":false,"is_backup_available":false,"backup_price":0})",
          R"({"name":"n","host":"h","login":"root","port":22,"type":"lkey","key":"PRIVATE","agent_port":8080,"ip_blocks":[7],"locations":[1]})",
          R"({"type_id":1,"path":"/var/lib/a","is_available_for_balancing":true})",
          R"({"type_id":3,"path":"/dev/vg","thin_pool":"pool","is_available_for_balancing":false})"));
}

TEST_F(ClientTest, TheDebugLineMasksPasswordsAndKeys) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(
      client->ComputeResources.Create(ctx_, {.Name = "n", .Host = "h", .Password = "pw1", .Key = "KEY1"}).has_value());
  const auto lines = logger_->Lines();
  // One line for each request: the login made by connect() and the creation.
  ASSERT_EQ(lines.size(), 2u);
  // The body is logged as a quoted string, which is why its own quotes are escaped. A secret
  // becomes six asterisks whatever its length, so "pw1" and "KEY1" look the same, and the key
  // names stay readable.
  EXPECT_EQ(lines[0], "debug: [POST] " + fake_.Url() +
                          R"(/auth/login with body "{\"email\":\"admin@example.com\",\"password\":\"******\"}")");
  EXPECT_EQ(
      lines[1],
      "debug: [POST] " + fake_.Url() +
          R"(/compute_resources with body "{\"name\":\"n\",\"host\":\"h\",\"password\":\"******\",\"key\":\"******\"}")");
  // Searches the whole line, so a secret would also be found outside the body.
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr(FakeControlPlane::kPassword)));
    EXPECT_THAT(line, Not(HasSubstr("pw1")));
    EXPECT_THAT(line, Not(HasSubstr("KEY1")));
  }
}

TEST_F(ClientTest, ResourceEndpoints) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  auto resource = client->ComputeResources.Create(ctx_, {.Name = "n", .Host = "h"});
  ASSERT_TRUE(resource.has_value()) << resource.error().Message();
  EXPECT_EQ(resource->Status.Name, "installing");

  auto read = client->ComputeResources.Get(ctx_, resource->Id);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->Host, "h");
  auto steps = client->ComputeResources.InstallSteps(ctx_, resource->Id);
  ASSERT_TRUE(steps.has_value()) << steps.error().Message();
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[1].Title, "Install agent");
  // The step carries the id of the resource it was asked for, which ties the answer to the
  // request.
  EXPECT_EQ((*steps)[1].ComputeResourceId, resource->Id);
  EXPECT_EQ((*steps)[1].Progress, 40);
  EXPECT_TRUE(
      client->ComputeResources.SetUpNetwork(ctx_, resource->Id, "net-" + std::to_string(resource->Id)).has_value());

  auto storages = client->ComputeResources.StorageList(ctx_, resource->Id);
  ASSERT_TRUE(storages.has_value()) << storages.error().Message();
  // No storage was created here; the fake gives a new resource one of its own.
  ASSERT_EQ(storages->size(), 1u);
  EXPECT_TRUE(client->Storage.Delete(ctx_, storages->front().Id).has_value());
  // Deleting again shows that the first call really removed the storage. The 404 comes back in the
  // form used from 404 up, with the raw body after the status.
  auto again = client->Storage.Delete(ctx_, storages->front().Id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), R"(HTTP 404: {"http_code":404,"message":"Storage not found."})");

  // Role names are matched by exact case: "ADMIN" is found and "admin" is not.
  auto admin = client->Roles.GetByName(ctx_, "ADMIN");
  ASSERT_TRUE(admin.has_value()) << admin.error().Message();
  EXPECT_EQ(admin->Id, 1);
  auto missing = client->Roles.GetByName(ctx_, "admin");
  ASSERT_FALSE(missing.has_value());
  // This error has no HTTP status in it, because the role request itself succeeded and only the
  // name was not found.
  EXPECT_EQ(missing.error().Message(), R"(failed to get role by name "admin": role not found)");
}

TEST_F(ClientTest, ABodyThatDoesNotDecodeIsReported) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  // Both answers have status 200, so they pass the status rules and fail only in decoding. The
  // first is not JSON; the second is, but holds an object where a list is expected. They are used
  // in order, one for each round of the loop.
  fake_.Inject("GET", "plans", {{200, "<html>"}, {200, R"({"data":{"name":"not a list"}})"}});
  for (int i = 0; i < 2; ++i) {
    auto plans = client->Plans.List(ctx_);
    ASSERT_FALSE(plans.has_value());
    EXPECT_THAT(plans.error().Message(), ::testing::StartsWith("failed to decode \""));
  }
}

}  // namespace
}  // namespace mivra
