/*
 * Tests retrying GET requests and file downloads against loopback servers that answer from a
 * script or by path. The retry tests count the requests that reach the server and look for the
 * retry lines in the test log. That log is shared, so tests that read it clear it first. Most use
 * a policy without waits, and the cancellation test uses minute-long ones to show that a wait can
 * be cut short.
 */
#include "net/http_get.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/build_info.h"
#include "net/http_server.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"
#include "unit/net/net_test_support.h"

namespace mivra::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const core::Context kBackground = core::Context::Background();
// The program's retry count without the waits, so that tests run fast.
const RetryPolicy kNoWaits{.retry_max = 10, .wait_min = 0ms, .wait_max = 0ms};

// Each search resumes one character after the last hit, so overlapping matches count as well: "aa"
// is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// A server that answers with the scripted statuses in turn, then with its final status.
class ScriptedServer {
 public:
  ScriptedServer(std::vector<int> statuses, int final_status) : statuses_(std::move(statuses)), final_(final_status) {
    auto started = HttpServer::Start(ServerOptions{}, [this](const ServerRequest& request) {
      // The handler runs on the server's side while the test thread may be reading the same vector
      // through Requests or Versions.
      std::lock_guard lock(mutex_);
      versions_.push_back(request.headers.Get("x-mivra-version").value_or("<none>"));
      // The zero-based number of this request. With the script {503, 502} and a final 200, the
      // third request has index 2, is past the script and gets 200 with the body "answer 3".
      const std::size_t index = versions_.size() - 1;
      const int status = index < statuses_.size() ? statuses_[index] : final_;
      return ServerResponse{status, {}, "answer " + std::to_string(index + 1)};
    });
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/index.json"; }
  std::size_t Requests() {
    std::lock_guard lock(mutex_);
    return versions_.size();
  }
  std::vector<std::string> Versions() {
    std::lock_guard lock(mutex_);
    return versions_;
  }

 private:
  std::vector<int> statuses_;
  int final_;
  std::mutex mutex_;
  std::vector<std::string> versions_;
  // Declared last and so destroyed first, while the mutex and vectors that its handler uses still
  // exist.
  std::unique_ptr<HttpServer> server_;
};

TEST(RetryPolicyTest, WaitsDoubleUpToTheLimit) {
  const RetryPolicy policy;
  std::vector<std::chrono::milliseconds> waits;
  for (int retry = 0; retry < 7; ++retry) waits.push_back(policy.Wait(retry));
  // The fifth wait would double from 8s to 16s and is held at the limit of 10s, as are those after
  // it.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 10s, 10s, 10s}));
}

TEST(GetTest, RetriesServerErrorsThenReturnsTheAnswer) {
  testing::ClearTestLog();
  ScriptedServer server({503, 502}, 200);
  auto response = Get(kBackground, server.Url(), kNoWaits);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "answer 3");
  // One entry for each of the three attempts, so the retries carry the version field just as the
  // first request does.
  EXPECT_EQ(server.Versions(), std::vector<std::string>(3, build::Version()));
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(
      log, HasSubstr("GET " + server.Url() + ": attempt 1 failed: 503 Service Unavailable; retrying in 0s (10 left)"));
  EXPECT_THAT(log, HasSubstr("attempt 2 failed: 502 Bad Gateway"));
}

TEST(GetTest, WhichStatusesAreRetried) {
  struct Case {
    int status;
    std::size_t requests;
  };
  // Eleven requests are the first attempt plus ten retries. 501 is returned at once, unlike the
  // other server errors here, and a status that is not retried arrives as a response and not as an
  // error.
  for (const Case test : {Case{501, 1}, Case{404, 1}, Case{200, 1}, Case{500, 11}, Case{503, 11}, Case{599, 11}}) {
    ScriptedServer server({}, test.status);
    auto response = Get(kBackground, server.Url(), kNoWaits);
    EXPECT_EQ(server.Requests(), test.requests) << test.status;
    if (test.requests == 1) {
      ASSERT_TRUE(response.has_value()) << response.error().Message();
      EXPECT_EQ(response->status, test.status);
    } else {
      ASSERT_FALSE(response.has_value()) << test.status;
      EXPECT_EQ(response.error().Message(), "GET " + server.Url() + " giving up after 11 attempts");
      EXPECT_EQ(response.error().HttpStatus(), test.status);
    }
  }
}

TEST(GetTest, RetriesRefusedConnections) {
  testing::ClearTestLog();
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/";
  auto response = Get(kBackground, url, kNoWaits);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Message(), "GET " + url + " giving up after 11 attempts");
  // The message gives only the number of attempts, so the reason for the last failure has to be
  // looked up in the cause.
  ASSERT_NE(response.error().Cause(), nullptr);
  EXPECT_THAT(response.error().Cause()->Message(), HasSubstr("connection refused"));
  // Ten lines for eleven attempts, because no retry follows the last failure.
  EXPECT_EQ(count(testing::TestLogContents(), "connection refused; retrying in"), 10u);
}

TEST(GetTest, CancellationWakesTheWait) {
  testing::ClearTestLog();
  ScriptedServer server({}, 503);
  const RetryPolicy minute_waits{.retry_max = 10, .wait_min = 60s, .wait_max = 60s};
  const core::Context context = kBackground.WithCancel();
  std::jthread canceller([&](std::stop_token stop) {
    // The log was cleared above, so a line from an earlier test cannot end this loop too soon. The
    // stop request ends it if Get returns without logging a wait, which lets the thread be joined.
    while (!stop.stop_requested() && testing::TestLogContents().find("retrying in 1m0s") == std::string::npos)
      std::this_thread::sleep_for(5ms);
    context.Cancel();  // the first wait has begun
  });
  const auto started = std::chrono::steady_clock::now();
  auto response = Get(context, server.Url(), minute_waits);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.has_value());
  // The context's own message comes back, without the count of attempts that exhausted retries
  // report.
  EXPECT_EQ(response.error().Message(), "context canceled");
  EXPECT_EQ(server.Requests(), 1u);
  EXPECT_LT(took, 30s) << "the cancellation ends the minute's wait";
}

class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    payload_.resize(2 * 1024 * 1024 + 3);
    // The pattern repeats every 251 bytes, out of step with buffers sized in powers of two, so
    // misplaced blocks show up. It also contains zero bytes, which would expose handling of the
    // body as a C string.
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 7 % 251);
    auto started = HttpServer::Start(ServerOptions{}, [this](const ServerRequest& request) {
      if (request.target == "/installer") return ServerResponse{200, {}, payload_};
      if (request.target == "/moved") return ServerResponse{302, {{"Location", "/installer"}}, ""};
      return ServerResponse{404, {}, "no such file"};
    });
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(*started);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  // Opens in binary mode to compare exact bytes. A file that cannot be opened reads as an empty
  // string.
  static std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
  }

  std::string payload_;
  std::unique_ptr<HttpServer> server_;
  testing::ScratchDir dir_;
};

TEST_F(DownloadFileTest, StreamsTheBodyIntoTheFile) {
  const std::string dst = testing::WriteFile(dir_ / "installer", "old contents that are longer than nothing");
  // The destination already has contents on both passes, so equality requires them to be replaced
  // and not appended to. The second path passes only if the download follows the redirect.
  for (const std::string path : {"/installer", "/moved"}) {
    ASSERT_TRUE(DownloadFile(kBackground, url(path), dst).has_value()) << path;
    EXPECT_EQ(read(dst), payload_) << path;
  }
}

TEST_F(DownloadFileTest, AStatusOtherThan200LeavesTheDestinationAlone) {
  const std::string dst = testing::WriteFile(dir_ / "installer", "the running program");
  auto downloaded = DownloadFile(kBackground, url("/missing"), dst);
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().Message(), "bad status: 404 Not Found");
  EXPECT_EQ(downloaded.error().HttpStatus(), 404);
  // Opening the file for writing before the status is known would already have emptied it.
  EXPECT_EQ(read(dst), "the running program");
}

TEST_F(DownloadFileTest, AnUnwritableDestinationIsReported) {
  // The server does have this file, so the missing directory is what makes the download fail.
  const std::string dst = dir_ / "no-such-dir/installer";
  auto downloaded = DownloadFile(kBackground, url("/installer"), dst);
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().Message(), "open " + dst + ": no such file or directory");
}

}  // namespace
}  // namespace mivra::net
