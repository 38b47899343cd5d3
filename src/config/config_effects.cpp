#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "config/config.h"
#include "core/base64.h"
#include "core/context.h"
#include "core/file_tree.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/random.h"
#include "core/rsa_keys.h"
#include "core/settings.h"
#include "net/dns.h"

namespace mivra::config {
namespace {

constexpr std::string_view kCredentialAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// `length` random characters of the credential alphabet.
core::Result<std::string> credential(std::size_t length) { return core::randString(length, kCredentialAlphabet); }

}  // namespace

core::Result<std::string> NewAppKey() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(core::Error("failed to read random bytes"));
  }
  return "base64:" + core::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

core::Result<Config> NewConfig() {
  std::array<char, 256> hostname{};
  if (::gethostname(hostname.data(), hostname.size() - 1) != 0) {
    return std::unexpected(core::Errorf("failed to get hostname %w", core::SystemError("gethostname", errno)));
  }
  auto release = core::GetOsRelease();
  if (!release) return std::unexpected(release.error().Wrap("failed to read OS release values"));
  UpdateDockerRepoBase(settings::RegistryAlias());
  Config c = GetDefaults();
  c.App.Host = hostname.data();
  auto key = NewAppKey();
  if (!key) return std::unexpected(key.error().Wrap("failed to generate APP_KEY"));
  c.App.Key = *key;
  struct Draw {
    std::string* field;
    std::string_view prefix;
    std::size_t length;
  };
  const Draw draws[] = {
      {&c.Db.Name, "ap_", 8},       {&c.Db.User, "ap_", 8},         {&c.Db.Password, "", 16},
      {&c.Ampq.AmpqUser, "ap_", 8}, {&c.Ampq.AmpqPassword, "", 16}, {&c.Redis.RedisPassword, "", 16},
  };
  for (const Draw& draw : draws) {
    auto drawn = credential(draw.length);
    if (!drawn) return std::unexpected(drawn.error());
    *draw.field = std::string(draw.prefix) + *drawn;
  }
  c.Os = *release;
  return c;
}

void UpdateDockerRepoBase(const std::string& dns_dealer) {
  auto target = net::LookupCNAME(core::Context::Background(), dns_dealer);
  if (target) {
    SetDockerRepoBase(*target + "/nxt");
    return;
  }
  logger::Get().Errorf("failed to resolve %q: %s", dns_dealer, target.error());
  SetDockerRepoBase(BuiltInRepoBase());
}

core::Result<void> Config::PrepareStackStorageDirectories() const {
  for (const std::string& directory : GetAllStorageDirectories()) {
    if (auto created = core::CreateIfNotExists(directory, 0640); !created) return created;
  }
  return {};
}

core::Result<void> Config::PrepareLaravelPassportKeys() const {
  const KeyPair keys = GetPassportKeyPair();
  if (core::PathExists(keys.PrivateKeyFilePath) && core::PathExists(keys.PublicKeyFilePath)) return {};
  if (auto written = core::NewRsaKeyPair(keys.PrivateKeyFilePath, keys.PublicKeyFilePath); !written) {
    return std::unexpected(written.error().Wrap("failed to generate passport key pair"));
  }
  return {};
}

}  // namespace mivra::config
