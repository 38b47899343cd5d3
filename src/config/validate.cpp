#include "config/validate.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/openssl_error.h"
#include "core/unique_fd.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace mivra::config {
namespace {

using namespace std::chrono_literals;
using core::Error;
using core::Errorf;
using core::Result;

// How long the validation server may take to finish the requests in flight.
constexpr auto kShutdownLimit = 5s;

// ---- Certificates ----

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Answers OpenSSL's passphrase question with none: an encrypted key fails instead of prompting.
int noPassphrase(char*, int, int, void*) { return -1; }

Result<Bio> openFile(const std::string& path) {
  Bio file(BIO_new_file(path.c_str(), "rb"));
  if (file == nullptr) {
    const int number = errno;
    ERR_clear_error();
    return std::unexpected(core::SystemError("open " + path, number));
  }
  return file;
}

// Whether the error queue's oldest entry says that no further PEM block was found.
bool noMorePem() {
  const unsigned long code = ERR_peek_error();
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

// The first certificate of a PEM chain file; every further certificate block must parse as well.
Result<Certificate> loadLeafCertificate(const std::string& path) {
  auto file = openFile(path);
  if (!file) return std::unexpected(file.error());
  Certificate leaf(PEM_read_bio_X509(file->get(), nullptr, noPassphrase, nullptr));
  if (leaf == nullptr) {
    if (noMorePem()) {
      ERR_clear_error();
      return std::unexpected(Error("failed to find any PEM data in certificate input"));
    }
    return std::unexpected(core::OpensslError("failed to parse certificate"));
  }
  while (Certificate(PEM_read_bio_X509(file->get(), nullptr, noPassphrase, nullptr)) != nullptr) {
  }
  if (!noMorePem()) return std::unexpected(core::OpensslError("failed to parse certificate"));
  ERR_clear_error();
  return leaf;
}

// Whether the PEM blocks of `file` include a private key of any kind.
bool hasPrivateKeyBlock(BIO* file) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  bool found = false;
  while (!found && PEM_read_bio(file, &name, &header, &data, &length) == 1) {
    found = std::string_view(name).ends_with("PRIVATE KEY");
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
  ERR_clear_error();
  return found;
}

// The first private key of a PEM file, in any of the key formats OpenSSL reads; never prompts.
Result<Key> loadPrivateKey(const std::string& path) {
  auto file = openFile(path);
  if (!file) return std::unexpected(file.error());
  if (!hasPrivateKeyBlock(file->get())) return std::unexpected(Error("failed to find any PEM data in key input"));
  if (BIO_reset(file->get()) != 0) return std::unexpected(core::OpensslError("read " + path));
  Key key(PEM_read_bio_PrivateKey(file->get(), nullptr, noPassphrase, nullptr));
  if (key == nullptr) return std::unexpected(core::OpensslError("failed to parse private key"));
  return key;
}

// Loads the certificate chain and the private key and checks that they belong together.
Result<void> loadKeyPair(const std::string& certificate_path, const std::string& key_path) {
  auto leaf = loadLeafCertificate(certificate_path);
  if (!leaf) return std::unexpected(leaf.error());
  auto key = loadPrivateKey(key_path);
  if (!key) return std::unexpected(key.error());
  if (X509_check_private_key(leaf->get(), key->get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error("private key does not match public key"));
  }
  return {};
}

// ---- Rules ----

std::optional<Error> adminsNotEmpty(const Config& config) {
  if (config.Admins.empty()) return Error("admins list can't be empty");
  for (const User& admin : config.Admins) {
    if (admin.Email.empty()) return Error("admin email can't be empty");
  }
  return std::nullopt;
}

std::optional<Error> existedCertificatesValid(const Config& config) {
  const CertificateKeyPair& pair = config.Web.HttpsSettings.ExistedCertificate;
  const std::string& certificate = pair.CertFilePath;
  const std::string& key = pair.PrivateKeyFilePath;
  if (certificate.empty() && key.empty()) return std::nullopt;
  if (key.empty()) return Error("path to existed private key file is empty");
  if (certificate.empty()) return Error("path to existed certificate file is empty");
  if (!core::PathExists(certificate))
    return Errorf("path to existed certificate file is does not exists: %q", certificate);
  if (!core::PathExists(key)) return Errorf("path to existed private key file is does not exists: %q", key);
  if (auto loaded = loadKeyPair(certificate, key); !loaded) {
    return Errorf("failed to validate key pair %q and %q: %w", certificate, key, loaded.error());
  }
  return std::nullopt;
}

std::optional<Error> appHostValid(const core::Context& context, const Config& config,
                                  const HostnameCheckOptions& options) {
  if (auto valid = ValidateHostname(context, config.App.Host, options); !valid) return valid.error();
  return std::nullopt;
}

// ---- Hostname ----

Error notPubliclyAvailable(std::string_view host) {
  return Errorf("%q can't be used as hostname, because it's not publicly available", host);
}

// An IP literal: whether it parses at all, and whether it is IPv4 (an IPv4-mapped IPv6 literal is).
struct IpLiteral {
  bool parsed = false;
  bool ipv4 = false;
};

IpLiteral parseIpLiteral(std::string_view text) {
  const std::string literal(text);
  in_addr ipv4{};
  if (inet_pton(AF_INET, literal.c_str(), &ipv4) == 1) return {true, true};
  in6_addr ipv6{};
  if (inet_pton(AF_INET6, literal.c_str(), &ipv6) == 1) return {true, IN6_IS_ADDR_V4MAPPED(&ipv6) != 0};
  return {};
}

// The text of an interface address, and whether it is loopback or IPv4.
struct InterfaceAddress {
  std::string text;
  bool loopback = false;
  bool ipv4 = false;
};

std::optional<InterfaceAddress> interfaceAddress(const sockaddr* address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    const in_addr& ipv4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    if (inet_ntop(AF_INET, &ipv4, text.data(), text.size()) == nullptr) return std::nullopt;
    return InterfaceAddress{text.data(), (ntohl(ipv4.s_addr) >> 24) == 127, true};
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (inet_ntop(AF_INET6, &ipv6, text.data(), text.size()) == nullptr) return std::nullopt;
    return InterfaceAddress{text.data(), IN6_IS_ADDR_LOOPBACK(&ipv6) != 0, false};
  }
  return std::nullopt;  // a link-layer entry, not an IP address
}

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The IP addresses of every interface, interface by interface in the order the kernel lists them.
Result<std::vector<std::pair<std::string, std::vector<InterfaceAddress>>>> interfaceAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::unexpected(core::SystemError("getifaddrs", errno));
  const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  std::vector<std::pair<std::string, std::vector<InterfaceAddress>>> interfaces;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    auto found = std::ranges::find(interfaces, name, [](const auto& interface) { return interface.first; });
    if (found == interfaces.end()) found = interfaces.insert(interfaces.end(), {name, {}});
    if (auto address = interfaceAddress(entry->ifa_addr)) found->second.push_back(std::move(*address));
  }
  return interfaces;
}

// The listening address for every address of the host: IPv6 and IPv4 together where the host has
// IPv6, IPv4 alone where it does not.
std::string everyAddress() {
  const core::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.Valid() ? "::" : "0.0.0.0";
}

}  // namespace

std::vector<Error> Validate(const core::Context& context, Config config, const HostnameCheckOptions& options) {
  std::vector<Error> errors;
  const auto collect = [&errors](std::optional<Error> error) {
    if (error) errors.push_back(std::move(*error));
  };
  collect(adminsNotEmpty(config));
  collect(existedCertificatesValid(config));
  collect(appHostValid(context, config, options));
  return errors;
}

Result<void> ValidateHostname(const core::Context& context, std::string_view host,
                              const HostnameCheckOptions& options) {
  if (host.find("localhost") != std::string_view::npos) return std::unexpected(notPubliclyAvailable(host));
  if (const IpLiteral literal = parseIpLiteral(host); literal.parsed) {
    if (!literal.ipv4) return std::unexpected(Errorf("IP address %q recognizes as IPv4 address", host));
    if (host.starts_with("127") || host.starts_with("172")) return std::unexpected(notPubliclyAvailable(host));
    return {};
  }

  auto resolved = net::DnsResolveRemote(context, host, options.resolvers, options.dns);
  if (!resolved) return std::unexpected(resolved.error());
  if (resolved->empty()) {
    return std::unexpected(Errorf("failed to check DNS resolution for %q: list of addresses is empty", host));
  }
  logger::Get().Debugf("%q resolved to %s", host, *resolved);

  auto interfaces = interfaceAddresses();
  if (!interfaces) {
    return std::unexpected(
        Errorf("failed to get network interfaces to check DNS resolution for host %q: %w", host, interfaces.error()));
  }
  std::vector<std::string> server_addresses;
  for (const auto& [name, addresses] : *interfaces) {
    for (const InterfaceAddress& address : addresses) {
      if (address.loopback) {
        logger::Get().Debugf("skip loopback: %s", address.text);
        continue;
      }
      if (!address.ipv4) {
        logger::Get().Debugf("skip not ipv4: %s", address.text);
        continue;
      }
      server_addresses.push_back(address.text);
      for (const std::string& ip : *resolved) {
        if (address.text == ip) {
          logger::Get().Debugf("%q == %q", address.text, ip);
          return {};
        }
      }
    }
  }

  for (const std::string& ip : *resolved) {
    auto available = isHostnameAvailableByHTTP(context, ip, options.port, options.retry);
    if (!available) {
      logger::Get().Warnf("failed to validate that http://%s is available: %s", host, available.error());
      continue;
    }
    if (*available) return {};
  }
  return std::unexpected(Errorf("failed to validate that %q (%s) is pointing on IP addresses of this server: %s", host,
                                *resolved, server_addresses));
}

Result<bool> isHostnameAvailableByHTTP(const core::Context& context, std::string_view address, std::uint16_t port,
                                       net::RetryPolicy retry) {
  const core::Context serving = context.WithCancel();
  const std::jthread server(
      [&serving, port] { startHostnameValidationServer(serving, kHostnameValidationToken, port); });
  const std::string target =
      port == kHostnameValidationPort ? std::string(address) : core::Sprintf("%s:%d", address, port);
  auto response = net::RetryableHttp(retry).Do(context, net::Request{"GET", "http://" + target, {}, ""});
  serving.Cancel();  // the server stops before this returns
  if (!response) return std::unexpected(response.error());
  logger::Get().Infof("http://%s return HTTP %d: %s", target, response->status, response->body);
  return response->body == kHostnameValidationToken;
}

void startHostnameValidationServer(const core::Context& context, std::string_view token, std::uint16_t port) {
  net::ServerOptions options;
  options.address = everyAddress();
  options.port = port;
  auto server = net::HttpServer::Start(std::move(options), [body = std::string(token)](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, body};
  });
  if (!server) {
    logger::Get().Errorf("failed to start hostname validation server: %s", server.error());
    return;
  }
  logger::Get().Infof("Hostname validation server started");
  while (context.SleepFor(1h)) {
  }
  if (auto stopped = (*server)->Shutdown(core::Context::Background().WithTimeout(kShutdownLimit)); !stopped) {
    logger::Get().Errorf("failed to shutdown hostname validation server: %s", stopped.error());
  }
  logger::Get().Infof("Hostname validation server stopped");
}

}  // namespace mivra::config
