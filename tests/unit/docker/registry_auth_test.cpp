/*
 * Exercises the path from an image reference to the authorisation text for a registry pull,
 * against an HTTP server on loopback. Environment variables carry the server's address and the two
 * keys to the code under test, so a test sets them before it asks for a token. The server records
 * the targets and whatever it finds wrong, then sends the next scripted answer whether or not the
 * request was right. Tests therefore read both the returned result and the server's record, since
 * a badly signed request does not fail by itself. Time-dependent caching is driven by a clock that
 * the test moves by hand.
 */
#include "docker/registry_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "docker/aws_sigv4.h"
#include "docker/images.h"
#include "net/http_server.h"
#include "support/test_log.h"
#include "unit/net/net_test_support.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedEnv;

constexpr const char* kKeyId = "AKIDTESTKEY000000000";
constexpr const char* kSecret = "tEeGoFkFsM/j5SJZPN+kLrAxlXUVKOHJWZRPO6537";
// The host part names us-west-2, which the tests expect to find again in the request path.
constexpr const char* kReference = "210987654321.dkr.ecr.us-west-2.amazonaws.com/nxt/api:1.2.3";
// The token service's token for "AWS:pa55word" and the authorisation text made from it.
constexpr const char* kToken = "QVdTOnBhNTV3b3Jk";
constexpr const char* kAuth = "eyJ1c2VybmFtZSI6ICJBV1MiLCAicGFzc3dvcmQiOiJwYTU1d29yZCJ9";
const core::Context kBackground = core::Context::Background();

// The token is pasted between the JSON quotes as it stands, so a caller has to pass text that is
// already escaped. A token holding backslash, r, backslash, n thus reaches the client as a JSON
// escape and turns into real line breaks when the answer is parsed.
std::string tokenAnswer(const std::string& token) {
  return R"({"authorizationData":[{"authorizationToken":")" + token +
         R"(","expiresAt":1.7E9,"proxyEndpoint":"https://210987654321.dkr.ecr.us-west-2.amazonaws.com"}]})";
}

// The text is read as UTC, because timegm ignores the machine's time zone where mktime would apply
// it. An empty or malformed text gives nullopt.
std::optional<std::chrono::system_clock::time_point> parseAmzDate(const std::string& text) {
  std::tm utc{};
  std::istringstream in(text);
  in >> std::get_time(&utc, "%Y%m%dT%H%M%SZ");
  // Reading up to the end of the text may set the end-of-file state, so success is judged by
  // fail() and not by good().
  if (in.fail()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&utc));
}

// The registry token service on loopback. It checks every request as the cloud service would (the
// operation, the credential scope, the signed fields and the signature of the request as received)
// and answers with the scripted answers in turn, the last one repeating. "$AUTH" in an answer's body
// stands for the request's Authorization field.
class FakeTokenService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // The default lets a test write {status, body} when the answer needs no header fields.
    net::Headers headers{};
  };

  // The handler keeps a pointer to this object, which therefore has to stay where it is; the mutex
  // member already rules out copies and moves. The list must hold at least one answer, because the
  // index computed below starts from its size.
  explicit FakeTokenService(std::vector<Answer> answers) : answers_(std::move(answers)) {
    auto started = net::HttpServer::Start(net::ServerOptions{}, [this](const net::ServerRequest& request) {
      // Held for the whole request, so that the target, the problems and the choice of the answer
      // belong together and the getters see no half-recorded request.
      std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
      check(request);
      // The target was stored just before, so the count includes this request. With three answers
      // the first request takes index min(1, 3) - 1 = 0 and the fourth takes min(4, 3) - 1 = 2,
      // the last one again.
      Answer answer = answers_[std::min(targets_.size(), answers_.size()) - 1];
      const std::string authorization = request.headers.Get("Authorization").value_or("");
      for (std::size_t at = answer.body.find("$AUTH"); at != std::string::npos; at = answer.body.find("$AUTH"))
        answer.body.replace(at, 5, authorization);
      return net::ServerResponse{answer.status, answer.headers, answer.body};
    });
    // A constructor has no result to return and gtest's ASSERT macros cannot be used in one, so a
    // failed start is thrown.
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
  }

  // The endpoint setting: the region becomes the path, so that the tests see which one was used.
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/{region}"; }
  // The request targets in order.
  std::vector<std::string> Targets() {
    // The copy is made under the lock, so the caller may inspect it while the server goes on.
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // What the service found wrong with the requests.
  std::vector<std::string> Problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }

 private:
  // Runs with mutex_ already held by the handler and must not lock it again. Problems are
  // collected as text for the test to fetch, and the answer sent does not depend on them.
  void check(const net::ServerRequest& request) {
    // Returns nothing, so "return expect(false, ...)" records a problem and leaves check() in one
    // statement. That form is used where the later steps need the value that could not be
    // obtained.
    auto expect = [this](bool holds, const std::string& problem) {
      if (!holds) problems_.push_back(problem);
    };
    expect(request.method == "POST", "method " + request.method);
    expect(request.body == "{}", "body " + request.body);
    // Get yields an optional, so a missing field compares unequal and is reported like a wrong
    // one.
    expect(request.headers.Get("Content-Type") == "application/x-amz-json-1.1", "content type");
    expect(request.headers.Get("X-Amz-Target") == "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken",
           "operation");
    // The groups are the key id, the scope's date, region and service, the signed field names and
    // the signature. The region and the signature are not compared one by one: they are covered by
    // signing the request again at the end.
    static const std::regex kAuthorization(
        "AWS4-HMAC-SHA256 Credential=([^/]+)/([0-9]{8})/([^/]+)/([^/]+)/aws4_request, "
        "SignedHeaders=([^,]+), Signature=([0-9a-f]{64})");
    const std::string authorization = request.headers.Get("Authorization").value_or("");
    std::smatch parts;
    if (!std::regex_match(authorization, parts, kAuthorization)) return expect(false, "authorization " + authorization);
    expect(parts[1] == kKeyId, "access key id");
    expect(parts[4] == "ecr", "service " + parts[4].str());
    expect(parts[5] == "content-type;host;x-amz-date;x-amz-target", "signed fields " + parts[5].str());
    const auto time = parseAmzDate(request.headers.Get("X-Amz-Date").value_or(""));
    if (!time) return expect(false, "no X-Amz-Date");
    // The field is known to be present, since an absent one would have failed to parse above. For
    // 20240102T030405Z the scope has to say 20240102.
    expect(parts[2] == request.headers.Get("X-Amz-Date")->substr(0, 8), "scope date");
    // The absolute difference counts, so a time in the future is reported as well as one in the
    // past.
    const auto skew = std::chrono::abs(std::chrono::system_clock::now() - *time);
    expect(skew < 5min, "request time too far from now");

    // Built from what arrived, including the Host field and the target, so that a difference
    // between what the client signed and what it sent shows up as another signature.
    net::Request received{
        request.method, "http://" + request.headers.Get("Host").value_or("") + request.target, {}, request.body};
    // X-Amz-Date is not copied here, because its moment is handed to SignRequest as the signing
    // time.
    for (const char* name : {"Content-Type", "Host", "X-Amz-Target"})
      received.headers.Add(name, request.headers.Get(name).value_or(""));
    // The region comes from the request's own scope, so a wrong region passes this check; the
    // tests see the region used through the request path.
    if (!SignRequest(received, {kKeyId, kSecret}, parts[3].str(), "ecr", *time)) return expect(false, "signing");
    // The whole field is compared, which makes the order and spelling of its parts count along
    // with the signature.
    expect(received.headers.Get("Authorization") == authorization, "signature does not match");
  }

  std::vector<Answer> answers_;
  std::mutex mutex_;
  // Its size also tells the handler which answer is next.
  std::vector<std::string> targets_;
  std::vector<std::string> problems_;
  // Declared last and so destroyed first, while the mutex and the vectors used by the handler
  // still exist.
  std::unique_ptr<net::HttpServer> server_;
};

// A token service with its settings pointed at it.
class RegistryAuthTest : public ::testing::Test {
 protected:
  // The service has to be running before endpoint_ is set, because its port is part of the
  // address. A derived fixture passes its own answers in place of the single good one.
  explicit RegistryAuthTest(std::vector<FakeTokenService::Answer> answers = {{200, tokenAnswer(kToken)}})
      : service_(std::move(answers)),
        endpoint_("MIVRA_REGISTRY_TOKEN_ENDPOINT", service_.Endpoint()),
        key_id_("MIVRA_REGISTRY_ACCESS_KEY_ID", kKeyId),
        secret_("MIVRA_REGISTRY_SECRET_ACCESS_KEY", kSecret) {
    // Drops what earlier tests logged, so that expectCleanLog judges this test alone.
    mivra::testing::ClearTestLog();
  }

  // Neither a credential nor the signature has reached the log.
  static void expectCleanLog() {
    const std::string log = mivra::testing::TestLogContents();
    // The signature's value changes with the request time, so its label is searched for instead.
    for (const char* secret : {kKeyId, kSecret, "Signature=", kToken, kAuth}) EXPECT_THAT(log, Not(HasSubstr(secret)));
  }

  // The order of these members is the order of their setup: endpoint_ reads the service's port.
  // Destruction runs the other way, ending the settings before the server.
  FakeTokenService service_;
  ScopedEnv endpoint_;
  ScopedEnv key_id_;
  ScopedEnv secret_;
};

TEST(GetAwsRegionFromStringTest, FindsTheFirstRegionOfTheTable) {
  const std::pair<const char*, const char*> cases[] = {
      {kReference, "us-west-2"},
      // Table order decides, not the place in the text.
      {"registry.eu-west-1.example/us-east-1/api:1", "us-east-1"},
      {"x.ap-southeast-1.amazonaws.com/ap-northeast-2:1", "ap-northeast-2"},
      {"me-south-1 sa-east-1", "me-south-1"},
      // Any substring counts.
      {"us-east-10", "us-east-1"},
  };
  for (const auto& [text, region] : cases) EXPECT_EQ(GetAwsRegionFromString(text).value_or("<error>"), region) << text;

  auto none = GetAwsRegionFromString("localhost/nxt/\"api\":1.2.3");
  ASSERT_FALSE(none.has_value());
  // The reference itself holds double quotes, and the message has to show them escaped within its
  // own pair.
  EXPECT_EQ(none.error().Message(), R"(failed to find aws region from "localhost/nxt/\"api\":1.2.3")");
}

TEST_F(RegistryAuthTest, TokenCallIsSignedForTheReferencesRegion) {
  auto token = GetEcrAuthToken(kBackground, kReference);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, kToken);
  // One element means exactly one request, and its path is the {region} part of the endpoint after
  // replacement.
  EXPECT_THAT(service_.Targets(), ElementsAre("/us-west-2"));
  EXPECT_THAT(service_.Problems(), IsEmpty());
  expectCleanLog();
}

TEST_F(RegistryAuthTest, ReferenceWithoutRegionAsksNothing) {
  auto token = GetEcrAuthToken(kBackground, "registry.example.com/nxt/api:1.2.3");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), R"(failed to find aws region from "registry.example.com/nxt/api:1.2.3")");
  EXPECT_THAT(service_.Targets(), IsEmpty());
}

TEST_F(RegistryAuthTest, EmptyCredentialsFailBeforeAnyRequest) {
  for (const char* variable : {"MIVRA_REGISTRY_ACCESS_KEY_ID", "MIVRA_REGISTRY_SECRET_ACCESS_KEY"}) {
    // Hides the fixture's good value for one round while the other key stays set, so that one
    // empty key is shown to be enough for the failure.
    const ScopedEnv empty(variable, "");
    auto token = GetEcrAuthToken(kBackground, kReference);
    ASSERT_FALSE(token.has_value()) << variable;
    EXPECT_EQ(token.error().Message(), "EmptyStaticCreds: static credentials are empty");
  }
  EXPECT_THAT(service_.Targets(), IsEmpty());
}

// Each case needs a server with its own answer, so the servers are made in the loop and not by the
// fixture.
TEST(TokenServiceAnswerTest, AnswersWithoutATokenAreClearErrorsThatHideTheCredentials) {
  struct Case {
    FakeTokenService::Answer answer;
    const char* message;
  };
  // The expected texts show the rules: a type is cut to the part after "#", the message is read
  // under either spelling, and a body that is not JSON leaves just the status. In the last case
  // the body is 53 bytes long, so byte 54 is the place just past its end.
  const Case cases[] = {
      {{400,
        R"({"__type":"com.amazon.coral.service#UnrecognizedClientException",)"
        R"("message":"The security token included in the request is invalid."})",
        {{"x-amzn-RequestId", "7f1c2b"}}},
       "ecr GetAuthorizationToken: 400 Bad Request: UnrecognizedClientException: "
       "The security token included in the request is invalid. (request id: 7f1c2b)"},
      // A service that quotes the request's Authorization field or the keys in its message.
      {{403, R"({"__type":"IncompleteSignatureException","Message":"Authorization=$AUTH is incomplete"})"},
       "ecr GetAuthorizationToken: 403 Forbidden: IncompleteSignatureException: Authorization=****** is incomplete"},
      {{403,
        std::string(R"({"__type":"AccessDeniedException","message":"key )") + kKeyId + " secret " + kSecret + R"("})"},
       "ecr GetAuthorizationToken: 403 Forbidden: AccessDeniedException: key ****** secret ******"},
      {{403, "<html><body>denied</body></html>"}, "ecr GetAuthorizationToken: 403 Forbidden"},
      {{200, R"({"authorizationData":[]})"}, "empty list of auth data"},
      {{200, R"({"authorizationData":null})"}, "empty list of auth data"},
      {{200, "{}"}, "empty list of auth data"},
      {{200, "[]"}, "empty list of auth data"},
      // The parser's own text would quote the token's beginning.
      {{200, R"({"authorizationData":[{"authorizationToken":"QVdTOnBh)"},
       "failed to decode GetAuthorizationToken answer: invalid JSON at byte 54"},
  };
  for (const Case& c : cases) {
    FakeTokenService service({c.answer});
    const ScopedEnv endpoint("MIVRA_REGISTRY_TOKEN_ENDPOINT", service.Endpoint());
    const ScopedEnv key_id("MIVRA_REGISTRY_ACCESS_KEY_ID", kKeyId);
    const ScopedEnv secret("MIVRA_REGISTRY_SECRET_ACCESS_KEY", kSecret);
    auto token = GetEcrAuthToken(kBackground, kReference);
    ASSERT_FALSE(token.has_value()) << c.message;
    EXPECT_EQ(token.error().Message(), c.message);
    // With status 200 the failure lies in the body, so the status is compared for refusals alone.
    if (c.answer.status != 200) {
      EXPECT_EQ(token.error().HttpStatus(), c.answer.status) << c.message;
    }
  }
}

// GetRegistryAuth with an empty cache of its own, the token service answering `token`.
core::Result<std::string> authFromToken(const std::string& token) {
  FakeTokenService service({{200, tokenAnswer(token)}});
  const ScopedEnv endpoint("MIVRA_REGISTRY_TOKEN_ENDPOINT", service.Endpoint());
  const ScopedEnv key_id("MIVRA_REGISTRY_ACCESS_KEY_ID", kKeyId);
  const ScopedEnv secret("MIVRA_REGISTRY_SECRET_ACCESS_KEY", kSecret);
  // A cache shared between the cases could answer a later one with an earlier token, as the
  // reference is the same throughout.
  RegistryAuthCache cache;
  return GetRegistryAuth(kBackground, kReference, cache);
}

TEST(RegistryAuthTextTest, TokensGiveTheExactAuthorisationTextOrAClearError) {
  struct Case {
    std::string token;
    std::string auth;   // the authorisation text, when the token is good
    std::string error;  // the message, when it is not
  };
  // Positions in the base64 messages count from 0: in "QVdT*" the star is at 4, and the 15
  // characters of the unpadded token end at 15, where a sixteenth is missing. Splitting at colons
  // has to give exactly two parts, so user:pa:ss fails with three, and an empty token fails with
  // one part, empty but masked all the same.
  const Case cases[] = {
      // {"username": "AWS", "password":"pa55word"}
      {kToken, kAuth, ""},
      // AWS:pa"ss\ gives {"username": "AWS", "password":"pa\"ss\\"}: the password cannot end the JSON string.
      {"QVdTOnBhInNzXA==", "eyJ1c2VybmFtZSI6ICJBV1MiLCAicGFzc3dvcmQiOiJwYVwic3NcXCJ9", ""},
      // Line breaks inside the token are skipped.
      {"QVdTOnBh\\r\\nNTV3b3Jk", kAuth, ""},
      {"dXNlcjpwYTpzcw==", "", R"(failed to get registry auth from token ["******" "******" "******"])"},  // user:pa:ss
      {"bm9jb2xvbg==", "", R"(failed to get registry auth from token ["******"])"},                        // nocolon
      {"", "", R"(failed to get registry auth from token ["******"])"},
      {"QVdT*", "", "illegal base64 data at input byte 4"},
      {"QVdTOnBhNTV3b3J", "", "illegal base64 data at input byte 15"},
      {"QQ=A", "", "illegal base64 data at input byte 3"},
      {"QVdTOnBhNTV3b3Jk=", "", "illegal base64 data at input byte 16"},
  };
  for (const Case& c : cases) {
    auto result = authFromToken(c.token);
    // Result and message are both compared in every case, with an empty string for the side that
    // should be absent.
    EXPECT_EQ(result.value_or(""), c.auth) << c.token;
    EXPECT_EQ(result ? "" : result.error().Message(), c.error) << c.token;
  }
}

class RegistryAuthCacheTest : public RegistryAuthTest {
 protected:
  // The third answer repeats, so a fourth request receives the same token as the third.
  RegistryAuthCacheTest()
      : RegistryAuthTest({{400, R"({"__type":"ThrottlingException"})"},
                          {200, tokenAnswer(kToken)},
                          {200, tokenAnswer("QVdTOnNlY29uZA==")}}) {}
};

TEST_F(RegistryAuthCacheTest, OneTokenPerHourCountedFromTheStart) {
  // The first answer is a refusal, which leaves nothing cached.
  core::Clock::time_point now = core::Clock::now();
  // The clock reads the test's variable by reference, so adding to `now` moves the cache's time
  // without waiting.
  RegistryAuthCache cache([&now] { return now; });
  ASSERT_FALSE(GetRegistryAuth(kBackground, kReference, cache).has_value());

  now += 30min;
  EXPECT_EQ(GetRegistryAuth(kBackground, kReference, cache).value_or(""), kAuth);
  // The refused request and this one; the failure was not remembered as a result.
  EXPECT_EQ(service_.Targets().size(), 2u);
  // Now 59 minutes after the start, still within the first hour.
  now += 29min;
  EXPECT_EQ(GetRegistryAuth(kBackground, kReference, cache).value_or(""), kAuth);
  EXPECT_EQ(service_.Targets().size(), 2u);

  // The reset comes at each full hour from the start, not an hour after the store.
  now += 1min;
  const std::string second = "eyJ1c2VybmFtZSI6ICJBV1MiLCAicGFzc3dvcmQiOiJzZWNvbmQifQ==";
  EXPECT_EQ(GetRegistryAuth(kBackground, kReference, cache).value_or(""), second);
  // Now 1 h 59 min 59 s after the start, one second before the next reset.
  now += 59min + 59s;
  EXPECT_EQ(GetRegistryAuth(kBackground, kReference, cache).value_or(""), second);
  EXPECT_EQ(service_.Targets().size(), 3u);
  // At two full hours the text stays the same, because the last answer repeats, and just the
  // number of requests shows that the token was fetched anew.
  now += 1s;
  EXPECT_EQ(GetRegistryAuth(kBackground, kReference, cache).value_or(""), second);
  EXPECT_EQ(service_.Targets().size(), 4u);
  EXPECT_THAT(service_.Problems(), IsEmpty());
  expectCleanLog();
}

// The overload without a cache argument keeps its text beyond the call, and so beyond the test.
// The count of 1 holds as long as nothing earlier in the process has stored a text for this
// reference.
TEST_F(RegistryAuthTest, ProcessWideCacheAsksOnceForTwoPulls) {
  for (int pull = 0; pull < 2; ++pull) EXPECT_EQ(GetRegistryAuth(kBackground, kReference).value_or(""), kAuth);
  EXPECT_EQ(service_.Targets().size(), 1u);
}

TEST_F(RegistryAuthTest, APullAsksForItsTokenUnderItsOwnContext) {
  // Points at a socket that does not exist, so that the test cannot reach a real engine on the
  // machine.
  const ScopedEnv engine("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  const core::Context ended = core::Context::Background().WithCancel();
  ended.Cancel();
  auto pulled = PullImage(ended, kReference);
  ASSERT_FALSE(pulled.has_value());
  // A message about the cancellation, and not about the missing socket, shows that the context was
  // what ended the pull.
  EXPECT_THAT(pulled.error().Message(), HasSubstr("context canceled"));
  EXPECT_THAT(service_.Targets(), IsEmpty()) << "an ended pull asks for no token";
}

}  // namespace
}  // namespace mivra::docker
