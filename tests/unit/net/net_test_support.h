// Helpers for the network tests: certificates made in memory with OpenSSL (a test CA, leaves it
// signs, self-signed certificates), files, environment variables and silent loopback listeners.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mivra::testing {

// A PEM certificate and its PEM private key.
struct TestIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

namespace pki_detail {

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_ctrl(bio, BIO_CTRL_INFO, 0, static_cast<void*>(&data));
  return std::string(data, static_cast<std::size_t>(size));
}

inline void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  if (extension == nullptr) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace pki_detail

// A certificate named `common_name` with the subject alternative names `names`
// ("DNS:localhost,IP:127.0.0.1", or empty), signed by `issuer` or self-signed without one.
inline TestIdentity MakeCertificate(const std::string& common_name, const std::string& names,
                                    const TestIdentity* issuer = nullptr, bool is_ca = false) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* certificate = X509_new();
  X509* issuer_certificate = nullptr;
  EVP_PKEY* issuer_key = nullptr;
  if (issuer != nullptr) {
    BIO* certificate_bio =
        BIO_new_mem_buf(issuer->certificate_pem.data(), static_cast<int>(issuer->certificate_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size()));
    issuer_certificate = PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
    issuer_key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(certificate_bio);
    BIO_free(key_bio);
  }

  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(serial >> 1));
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(certificate,
                       issuer_certificate != nullptr ? X509_get_subject_name(issuer_certificate) : subject);

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer_certificate != nullptr ? issuer_certificate : certificate, certificate, nullptr,
                 nullptr, 0);
  pki_detail::addExtension(certificate, &context, NID_basic_constraints,
                           is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  pki_detail::addExtension(certificate, &context, NID_key_usage,
                           is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  pki_detail::addExtension(certificate, &context, NID_subject_key_identifier, "hash");
  if (issuer_certificate != nullptr)
    pki_detail::addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) pki_detail::addExtension(certificate, &context, NID_subject_alt_name, names);
  X509_sign(certificate, issuer_key != nullptr ? issuer_key : key, EVP_sha256());

  BIO* certificate_out = BIO_new(BIO_s_mem());
  BIO* key_out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certificate_out, certificate);
  PEM_write_bio_PrivateKey(key_out, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestIdentity identity{pki_detail::bioText(certificate_out), pki_detail::bioText(key_out)};
  BIO_free(certificate_out);
  BIO_free(key_out);
  X509_free(certificate);
  X509_free(issuer_certificate);
  EVP_PKEY_free(key);
  EVP_PKEY_free(issuer_key);
  return identity;
}

// A test certificate authority.
inline TestIdentity MakeCa(const std::string& common_name = "Mivra Test CA") {
  return MakeCertificate(common_name, "", nullptr, /*is_ca=*/true);
}

// Writes `contents` to `path` and returns the path.
inline std::string WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Connects `socket` to `port` on 127.0.0.1; the result of connect(2).
inline int ConnectToLoopback(int socket, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// A TCP socket on 127.0.0.1 that listens but never accepts: the kernel completes connections
// into its backlog, so a peer connects and then hears nothing.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("silent listener failed");
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // The listening socket.
  [[nodiscard]] int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP socket on 127.0.0.1 that accepts every connection and closes it at once, counting them.
class ClosingListener {
 public:
  ClosingListener() : listener_(16) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd ready{listener_.Fd(), POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int accepted = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        ::close(accepted);
        accepted_.fetch_add(1);
      }
    });
  }

  [[nodiscard]] std::uint16_t Port() const { return listener_.Port(); }
  // How many connections were accepted so far.
  [[nodiscard]] int Accepted() const { return accepted_.load(); }

 private:
  SilentListener listener_;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// An HTTP proxy on 127.0.0.1 that answers CONNECT by tunnelling to 127.0.0.1:`forward_port`, whatever
// host the request names, one connection at a time; it records each request line.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t forward_port) : listener_(16), forward_port_(forward_port) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd ready{listener_.Fd(), POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) serve(client, stop);
      }
    });
  }

  [[nodiscard]] std::uint16_t Port() const { return listener_.Port(); }
  // The request lines received so far, e.g. "CONNECT mivra.example.com:443 HTTP/1.1".
  [[nodiscard]] std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int client, const std::stop_token& stop) {
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(client, &byte, 1, 0) == 1) head += byte;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool tunnel = head.starts_with("CONNECT ") && ConnectToLoopback(server, forward_port_) == 0;
    const std::string answer = tunnel ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                      : "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size()) && tunnel) {
      relay(client, server, stop);
    }
    ::close(server);
    ::close(client);
  }

  // Copies bytes both ways until either side closes.
  static void relay(int a, int b, const std::stop_token& stop) {
    std::array<char, 16384> buffer{};
    while (!stop.stop_requested()) {
      std::array<pollfd, 2> ends{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
      if (::poll(ends.data(), ends.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        if (ends[i].revents == 0) continue;
        const ssize_t got = ::recv(ends[i].fd, buffer.data(), buffer.size(), 0);
        if (got <= 0 || ::send(ends[1 - i].fd, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
          return;
        }
      }
    }
  }

  SilentListener listener_;
  std::uint16_t forward_port_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// A loopback port that nothing listens on (bound, then released).
inline std::uint16_t ClosedPort() {
  const SilentListener listener;
  return listener.Port();
}

}  // namespace mivra::testing
