#include "net/tls_trust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/files.h"
#include "core/go_format.h"
#include "core/openssl_error.h"

namespace mivra::net {
namespace {

namespace fs = std::filesystem;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The environment variable's value split at colons, or nothing when unset or empty.
std::vector<std::string> pathsFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return {};
  std::vector<std::string> paths;
  std::stringstream stream(value);
  for (std::string path; std::getline(stream, path, ':');) {
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

// Every certificate of the PEM text; other blocks and text between blocks are skipped.
std::vector<X509Ptr> parseCertificates(const std::string& pem) {
  std::vector<X509Ptr> certificates;
  const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  ERR_clear_error();  // the end of the text is reported as an error
  return certificates;
}

void addCertificates(X509_STORE* store, const std::string& pem) {
  for (const auto& certificate : parseCertificates(pem)) X509_STORE_add_cert(store, certificate.get());
  ERR_clear_error();  // a certificate already present is reported as an error
}

core::Result<StorePtr> loadStore(const TrustLocations& locations) {
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(core::OpensslError("failed to create certificate store"));
  if (!locations.file.empty()) {
    auto bundle = core::ReadFile(locations.file);
    if (!bundle)
      return std::unexpected(bundle.error().Wrap(core::Sprintf("failed to read CA bundle %q", locations.file)));
    addCertificates(store.get(), *bundle);
  }
  for (const std::string& directory : locations.directories) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      std::error_code kind_error;
      if (!entry.is_regular_file(kind_error)) continue;
      // Unreadable files are skipped, as a directory of roots may hold other files too.
      if (auto contents = core::ReadFile(entry.path().string())) addCertificates(store.get(), *contents);
    }
  }
  return store;
}

// What identifies the contents of the locations: their paths, sizes and modification times.
std::string storeKey(const TrustLocations& locations) {
  std::string key;
  auto add = [&key](const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) info = {};
    key += core::Sprintf("%s|%d|%d.%d\n", path, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  };
  add(locations.file);
  for (const std::string& directory : locations.directories) add(directory);
  return key;
}

// The system roots, read once per process and again when a location's size or modification time changes.
core::Result<X509_STORE*> systemStore() {
  static std::mutex mutex;
  static std::map<std::string, StorePtr> stores;
  const TrustLocations locations = FindTrustLocations();
  const std::string key = storeKey(locations);
  std::lock_guard lock(mutex);
  if (auto found = stores.find(key); found != stores.end()) return found->second.get();
  auto store = loadStore(locations);
  if (!store) return std::unexpected(store.error());
  return stores.emplace(key, std::move(*store)).first->second.get();
}

core::Result<void> verifyAgainstRoots(SSL_CTX* ctx, const std::string& host) {
  if (host.empty()) return std::unexpected(core::Error("no host name to verify the server certificate against"));
  auto store = systemStore();
  if (!store) return std::unexpected(store.error());
  SSL_CTX_set1_cert_store(ctx, *store);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const int set = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) return std::unexpected(core::OpensslError(core::Sprintf("failed to set host name %q to verify", host)));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

// The DER encoding of the pinned certificate, owned by the SSL_CTX it is installed on.
struct Pin {
  std::string der;
};

void freePin(void* /*parent*/, void* pin, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/, void* /*argp*/) {
  delete static_cast<Pin*>(pin);
}

int pinIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePin);
  return index;
}

std::string derOf(X509* certificate) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(certificate, &out);
  return der;
}

// Accepts a chain that verifies against the roots, else a leaf equal to the pinned certificate.
int verifyRootsOrPin(X509_STORE_CTX* store_ctx, void* arg) {
  if (X509_verify_cert(store_ctx) == 1) return 1;
  const auto* pin = static_cast<const Pin*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (leaf == nullptr || derOf(leaf) != pin->der) return 0;
  X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
  return 1;
}

core::Result<std::string> pinnedDer(const std::string& pinned_file) {
  auto wrap = [&pinned_file](const core::Error& cause) {
    return std::unexpected(cause.Wrap(core::Sprintf("failed to read pinned certificate %q", pinned_file)));
  };
  auto pem = core::ReadFile(pinned_file);
  if (!pem) return wrap(pem.error());
  auto certificates = parseCertificates(*pem);
  if (certificates.empty()) return wrap(core::Error("no PEM certificate found"));
  return derOf(certificates.front().get());
}

}  // namespace

const std::vector<std::string>& DefaultCaBundleFiles() {
  static const std::vector<std::string> files = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
  return files;
}

const std::vector<std::string>& DefaultCaDirectories() {
  static const std::vector<std::string> directories = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  return directories;
}

TrustLocations FindTrustLocations(std::span<const std::string> files, std::span<const std::string> directories) {
  const char* file_variable = std::getenv("SSL_CERT_FILE");
  const std::vector<std::string> file_override = file_variable != nullptr && *file_variable != '\0'
                                                     ? std::vector<std::string>{file_variable}
                                                     : std::vector<std::string>{};
  const std::vector<std::string> directory_override = pathsFromEnvironment("SSL_CERT_DIR");
  if (!file_override.empty()) files = file_override;
  if (!directory_override.empty()) directories = directory_override;

  TrustLocations locations;
  std::error_code error;
  const auto file =
      std::ranges::find_if(files, [&error](const std::string& path) { return fs::is_regular_file(path, error); });
  if (file != files.end()) locations.file = *file;
  for (const std::string& directory : directories) {
    if (fs::is_directory(directory, error)) locations.directories.push_back(directory);
  }
  return locations;
}

bool IsIpAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

core::Result<void> TrustSystemRoots(SSL_CTX* ctx, const std::string& host) { return verifyAgainstRoots(ctx, host); }

core::Result<void> TrustSystemRootsOrPinned(SSL_CTX* ctx, const std::string& host, const std::string& pinned_file) {
  auto der = pinnedDer(pinned_file);
  if (!der) return std::unexpected(der.error());
  if (auto roots = verifyAgainstRoots(ctx, host); !roots) return roots;
  const int index = pinIndex();
  delete static_cast<Pin*>(SSL_CTX_get_ex_data(ctx, index));
  auto* pin = new Pin{std::move(*der)};
  SSL_CTX_set_ex_data(ctx, index, pin);
  SSL_CTX_set_cert_verify_callback(ctx, verifyRootsOrPin, pin);
  return {};
}

}  // namespace mivra::net
