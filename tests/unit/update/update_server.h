// An HTTPS server for the update tests: documents and downloads by path, from a certificate of a
// test CA that SSL_CERT_FILE makes the only trusted root.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"

namespace mivra::testing {

class UpdateServer {
 public:
  // Serves with a certificate for 127.0.0.1 from the trusted test CA, or, when `trusted` is false,
  // from a CA that nothing trusts.
  explicit UpdateServer(bool trusted = true)
      : ca_(MakeCa()),
        roots_file_("SSL_CERT_FILE", WriteFile(dir_ / "ca.pem", ca_.certificate_pem)),
        roots_dir_("SSL_CERT_DIR", dir_ / "no-roots-here") {
    const TestIdentity stranger_ca = MakeCa("Stranger CA");
    const TestIdentity leaf = MakeCertificate("update server", "IP:127.0.0.1", trusted ? &ca_ : &stranger_ca);
    net::ServerOptions options;
    options.tls = net::TlsIdentity{leaf.certificate_pem, leaf.key_pem};
    auto started = net::HttpServer::Start(std::move(options), [this](const net::ServerRequest& request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      const auto found = responses_.find(request.target);
      return found != responses_.end() ? found->second : net::ServerResponse{404, {}, "404 page not found\n"};
    });
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
  }

  // Answers GET `path` with `response`.
  void Serve(const std::string& path, net::ServerResponse response) {
    std::lock_guard lock(mutex_);
    responses_[path] = std::move(response);
  }
  // Answers GET `path` with 200 and `body`.
  void Serve(const std::string& path, std::string body) { Serve(path, net::ServerResponse{200, {}, std::move(body)}); }

  // The HTTPS address of `path`.
  [[nodiscard]] std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  // The requests received so far.
  std::vector<net::ServerRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  ScratchDir dir_;
  TestIdentity ca_;
  ScopedEnv roots_file_;
  ScopedEnv roots_dir_;
  std::mutex mutex_;
  std::map<std::string, net::ServerResponse> responses_;
  std::vector<net::ServerRequest> requests_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace mivra::testing
