/*
 * Exercises HttpServer end to end over real loopback TCP, driving it with HttpClient, or with raw
 * sockets where the exact bytes or the way a connection ends matter. Handlers are lambdas, some
 * capturing test locals by reference so that a test can inspect the request or hold the handler at
 * a chosen point. The two tests that shut down with a request in flight share a pattern: `entered`
 * tells the test that the handler is running, and `release` lets it return. Shutdown runs in
 * std::async there, leaving the test thread free to steer the handler.
 */
#include "net/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <latch>
#include <thread>

#include "net/http_client.h"
#include "unit/net/net_test_support.h"

namespace mivra::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string urlOf(const HttpServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

// A failed start throws, which GoogleTest reports as a failure of the calling test, so callers use
// the pointer without checking it.
std::unique_ptr<HttpServer> startServer(Handler handler) {
  auto server = HttpServer::Start(ServerOptions{}, std::move(handler));
  if (!server) throw std::runtime_error(server.error().Message());
  return std::move(*server);
}

TEST(HttpServerTest, HandlerSeesTheRequestAndShapesTheAnswer) {
  ServerRequest seen;
  auto server = startServer([&seen](const ServerRequest& request) {
    seen = request;
    return ServerResponse{201, {{"X-Answer", "yes"}}, "created " + request.body};
  });
  ASSERT_NE(server->Port(), 0);

  Request request{"POST", urlOf(*server, "/items?kind=a"), {{"X-Token", "t1"}}, "payload"};
  auto response = HttpClient().Do(core::Context::Background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->Status(), "201 Created");
  // Header lookup ignores case on both sides: "X-Answer" is found as "x-answer" here, and the
  // client's "X-Token" as "X-TOKEN" below.
  EXPECT_EQ(response->headers.Get("x-answer"), "yes");
  EXPECT_EQ(response->body, "created payload");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/items?kind=a");
  EXPECT_EQ(seen.headers.Get("X-TOKEN"), "t1");
  EXPECT_EQ(seen.body, "payload");
}

TEST(HttpServerTest, ABusyPortIsReported) {
  auto first = startServer([](const ServerRequest&) { return ServerResponse{}; });
  ServerOptions options;
  // The first server still holds this port, so the second bind has to fail, and the expected
  // message carries the same number.
  options.port = first->Port();
  auto second = HttpServer::Start(options, [](const ServerRequest&) { return ServerResponse{}; });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(first->Port()) + ": bind: address already in use");
}

// Whether a new connection to `port` on 127.0.0.1 is refused.
bool refusesConnections(std::uint16_t port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // errno is read only after connect has failed, and the verdict is stored before close, which may
  // overwrite errno.
  const bool refused = testing::ConnectToLoopback(probe, port) != 0 && errno == ECONNREFUSED;
  ::close(probe);
  return refused;
}

TEST(HttpServerTest, ShutdownLetsARequestInFlightFinish) {
  // Declared before the server, so both latches outlive it. Each counts down from one, so the
  // handler may run only once in this test.
  std::latch entered(1);
  std::latch release(1);
  auto server = startServer([&](const ServerRequest&) {
    entered.count_down();
    release.wait();
    return ServerResponse{200, {}, "finished"};
  });
  const std::string url = urlOf(*server, "/slow");
  auto in_flight = std::async(std::launch::async, [&url] {
    return HttpClient().Do(core::Context::Background(), Request{"GET", url, {}, ""});
  });
  // Without this wait the shutdown could begin before the request arrives, and the client would be
  // refused instead of served.
  entered.wait();

  auto shut = std::async(std::launch::async,
                         [&server] { return server->Shutdown(core::Context::Background().WithTimeout(30s)); });
  // The handler finishes only once the shutdown has begun: the port no longer takes connections.
  while (!refusesConnections(server->Port())) std::this_thread::sleep_for(5ms);
  release.count_down();
  auto result = shut.get();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  auto response = in_flight.get();
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->body, "finished");
  EXPECT_EQ(response->headers.Get("Connection"), "close");

  auto refused = HttpClient().Do(core::Context::Background(), Request{"GET", url, {}, ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("connection refused"));
}

TEST(HttpServerTest, ShutdownCutsRequestsThatOutliveTheContext) {
  std::latch entered(1);
  std::latch release(1);
  auto server = startServer([&](const ServerRequest&) {
    entered.count_down();
    release.wait();
    return ServerResponse{200, {}, "too late"};
  });
  const std::string url = urlOf(*server, "/slower");
  auto in_flight = std::async(std::launch::async, [&url] {
    // The client's 60 s limit is longer than the 30 s wait below, so a future that is ready in
    // time was not ended by the client's own timeout.
    return HttpClient().Do(core::Context::Background().WithTimeout(60s), Request{"GET", url, {}, ""});
  });
  entered.wait();

  auto shut = std::async(std::launch::async,
                         [&server] { return server->Shutdown(core::Context::Background().WithTimeout(50ms)); });
  // The client sees its connection end while the handler is still running.
  const bool cut = in_flight.wait_for(30s) == std::future_status::ready;
  // Released before the assertion, because a failing ASSERT_TRUE returns from the test at once and
  // would leave the handler blocked in release.wait().
  release.count_down();
  ASSERT_TRUE(cut) << "the request in flight was not cut";
  auto response = in_flight.get();
  // The streamed text is evaluated only when the expectation fails, that is, when there is a
  // response to read the body from.
  EXPECT_FALSE(response.has_value()) << "answered: " << response->body;
  auto result = shut.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "context deadline exceeded");
}

TEST(HttpServerTest, ShutdownClosesIdleConnections) {
  auto server = startServer([](const ServerRequest&) { return ServerResponse{}; });
  const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(testing::ConnectToLoopback(idle, server->Port()), 0);

  EXPECT_TRUE(server->Shutdown(core::Context::Background().WithTimeout(30s)).has_value());
  // Accepted connections end with an orderly close; one still in the listen backlog when the
  // acceptor closes is reset. Either way the client is not left hanging.
  char byte = 0;
  const ssize_t got = ::recv(idle, &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the idle connection is closed";
  ::close(idle);
}

TEST(HttpServerTest, AHeadAnswerCarriesTheBodysLengthButNotTheBodySoTheConnectionStaysUsable) {
  auto server = startServer([](const ServerRequest&) { return ServerResponse{200, {}, "OK"}; });
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(testing::ConnectToLoopback(client, server->Port()), 0);
  // Both requests leave in one send, so a body wrongly sent after the HEAD answer would show up
  // between the two answers.
  const std::string requests = "HEAD /_ping HTTP/1.1\r\nHost: x\r\n\r\nGET /_ping HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  std::string answers;
  // recv may deliver the answers in pieces, so they are collected until "OK" directly follows a
  // blank line, which is how the GET answer ends. A closed or failed connection ends the loop too,
  // and the checks below then fail.
  while (answers.find("\r\n\r\nOK") == std::string::npos) {
    char buffer[512];
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answers.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(client);
  // The search starts at offset 1 to pass over the first answer's own status line at offset 0.
  const std::size_t second = answers.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << answers;
  const std::string head = answers.substr(0, second);
  // The length is that of "OK", 2 bytes, although the body itself is left out.
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after the HEAD answer's headers: " << head;
  EXPECT_TRUE(answers.ends_with("\r\n\r\nOK")) << answers;
}

}  // namespace
}  // namespace mivra::net
