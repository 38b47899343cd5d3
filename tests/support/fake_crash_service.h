// A crash-report service on 127.0.0.1 over HTTPS that records every envelope it receives and reads
// it as the service does: the header line, the item's header line, then the item of that length.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"

namespace mivra::testing {

// One envelope as received.
struct ReceivedReport {
  std::string target{};        // the request's path
  std::string auth{};          // X-Sentry-Auth
  std::string content_type{};  // Content-Type
  nlohmann::json header{};     // the envelope's header line
  nlohmann::json item{};       // the item's header line
  nlohmann::json event{};      // the item: the event
};

// Reads an envelope; throws when it is malformed.
inline ReceivedReport ParseEnvelope(const net::ServerRequest& request) {
  const std::string& body = request.body;
  const std::size_t first = body.find('\n');
  const std::size_t second = body.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) throw std::runtime_error("no header lines");
  ReceivedReport report{.target = request.target,
                        .auth = request.headers.Get("X-Sentry-Auth").value_or(""),
                        .content_type = request.headers.Get("Content-Type").value_or(""),
                        .header = nlohmann::json::parse(body.substr(0, first)),
                        .item = nlohmann::json::parse(body.substr(first + 1, second - first - 1))};
  const std::size_t length = report.item.at("length").get<std::size_t>();
  if (body.size() < second + 1 + length) throw std::runtime_error("item shorter than its length");
  report.event = nlohmann::json::parse(body.substr(second + 1, length));
  return report;
}

// The running service; its certificate is signed by a test CA whose file clients are to trust.
class FakeCrashService {
 public:
  FakeCrashService() {
    const TestIdentity ca = MakeCa();
    const TestIdentity leaf = MakeCertificate("127.0.0.1", "IP:127.0.0.1", &ca);
    ca_file_ = WriteFile(dir_ / "crash-ca.pem", ca.certificate_pem);
    auto started = net::HttpServer::Start(
        {.tls = net::TlsIdentity{leaf.certificate_pem, leaf.key_pem}}, [this](const net::ServerRequest& request) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          return net::ServerResponse{200, {{"Content-Type", "application/json"}}, R"({"id":"1"})"};
        });
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
  }

  // A DSN of project 1 with `key` as its public key.
  [[nodiscard]] std::string Dsn(const std::string& key = "0123456789abcdef0123456789abcdef") const {
    return "https://" + key + "@127.0.0.1:" + std::to_string(server_->Port()) + "/1";
  }
  // The PEM file of the CA that signed the service's certificate.
  [[nodiscard]] const std::string& CaFile() const { return ca_file_; }
  // Every envelope received so far, parsed.
  [[nodiscard]] std::vector<ReceivedReport> Received() const {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedReport> reports;
    for (const net::ServerRequest& request : requests_) reports.push_back(ParseEnvelope(request));
    return reports;
  }

 private:
  ScratchDir dir_;
  std::string ca_file_;
  mutable std::mutex mutex_;
  std::vector<net::ServerRequest> requests_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace mivra::testing
