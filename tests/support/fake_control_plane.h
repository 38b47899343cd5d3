// A fake of the control plane's REST API over HTTPS on 127.0.0.1 with a self-signed certificate. It
// keeps state (users, roles, plans, IP blocks, compute resources, storages), lets a test script how
// compute resources come up, and answers queued errors before handling a request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "support/scratch_dir.h"

namespace mivra::testing {

// One request the fake received; `path` is relative to "/api/v1/" and has no query.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::string authorization;
  std::string user_agent;
};

// An answer sent instead of the normal handling.
struct CannedAnswer {
  int status;
  std::string body;
};

// How one phase of a compute resource ends: agent installation, then network set-up.
enum class PhaseEnd { Succeeds, Fails, NeverEnds };

// How the compute resource of one host comes up.
struct HostScript {
  PhaseEnd agent = PhaseEnd::Succeeds;
  PhaseEnd network = PhaseEnd::Succeeds;
  bool no_networks = false;
};

// The running fake.
class FakeControlPlane {
 public:
  // The login the fake accepts.
  static constexpr const char* kEmail = "admin@example.com";
  static constexpr const char* kPassword = "s3cret";
  static constexpr const char* kToken = "token-1";

  // Starts listening; roles ADMIN (id 1), CLIENT (id 2) and RESELLER (id 3) exist.
  FakeControlPlane();
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  // "https://127.0.0.1:<port>/api/v1".
  [[nodiscard]] std::string Url() const;
  // The PEM file of the fake's self-signed certificate.
  [[nodiscard]] std::string CertificateFile() const;

  // Answers the next requests of `method` to `path` (e.g. "POST", "plans"; a segment "*" matches any one
  // segment) with `answers`, in order.
  void Inject(const std::string& method, const std::string& path, std::vector<CannedAnswer> answers);
  // Scripts the compute resources created for `host`.
  void Script(const std::string& host, HostScript script);
  // Adds a user as if created earlier; returns its id.
  std::int64_t AddUser(const std::string& email);
  // Lists show at most this many records.
  void SetPageSize(std::size_t size);

  // Every request received so far.
  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  // The bodies of the requests of `method` to `path`, parsed, in order.
  [[nodiscard]] std::vector<nlohmann::ordered_json> Bodies(const std::string& method, const std::string& path) const;
  // The records of one kind: "users", "plans", "ip_blocks", "compute_resources", "storages".
  [[nodiscard]] std::vector<nlohmann::ordered_json> Records(const std::string& kind) const;

 private:
  struct Resource;
  net::ServerResponse handle(const net::ServerRequest& request);
  net::ServerResponse route(const std::string& method, const std::vector<std::string>& segments,
                            const nlohmann::ordered_json& body);
  net::ServerResponse list(const std::string& kind);
  net::ServerResponse create(const std::string& kind, nlohmann::ordered_json record);
  net::ServerResponse computeResource(const std::string& method, std::int64_t id, const std::string& action,
                                      const nlohmann::ordered_json& body);

  ScratchDir dir_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::vector<CannedAnswer>> injected_;
  std::map<std::string, HostScript> scripts_;
  std::map<std::string, std::vector<nlohmann::ordered_json>> records_;
  std::map<std::int64_t, std::shared_ptr<Resource>> resources_;
  std::int64_t next_id_ = 100;
  std::size_t page_size_ = 50;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace mivra::testing
