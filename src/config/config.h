// The installation configuration: every key, its default, and the values derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/os_release.h"
#include "host/logrotate.h"

namespace mivra::config {

// One administrator of the control plane.
struct User {
  std::string AuthLink;
  std::string Email;
  std::string Password;
  bool operator==(const User&) const = default;
};

// A certificate file and its private key file.
struct CertificateKeyPair {
  std::string CertFilePath;
  std::string PrivateKeyFilePath;
  bool operator==(const CertificateKeyPair&) const = default;
};

// A public key file and its private key file.
struct KeyPair {
  std::string PublicKeyFilePath;
  std::string PrivateKeyFilePath;
  bool operator==(const KeyPair&) const = default;
};

// Where the web certificate comes from.
struct HttpsSettings {
  std::string LetsEncryptServerURL;
  CertificateKeyPair ExistedCertificate;
  CertificateKeyPair Certificate;
  bool operator==(const HttpsSettings&) const = default;
};

// Web ports, scheme and certificate.
struct WebConfig {
  std::int64_t UiPortHttp = 0;
  std::int64_t UiPortHttps = 0;
  std::string HttpScheme;
  config::HttpsSettings HttpsSettings;
  bool operator==(const WebConfig&) const = default;
};

// Host directories behind the stack's volumes.
struct StorageConfig {
  std::string LogFiles;
  std::string CertFiles;
  std::string MiscFiles;
  std::string RedisFiles;
  std::string PublicFiles;
  std::string RabbitMqFiles;
  std::string InfluxDbFiles;
  std::string IsoImagesFiles;
  std::string PostgreSqlFiles;
  std::string PostgreSqlDryRunFiles;
  bool operator==(const StorageConfig&) const = default;
};

// The stack's message broker.
struct AmpqConfig {
  std::int64_t AmpqPort = 0;
  std::string AmpqExchange;
  std::string AmpqUser;
  std::string AmpqPassword;
  bool operator==(const AmpqConfig&) const = default;
};

// The stack's database.
struct DbConfig {
  std::string Name;
  std::string User;
  std::string Password;
  bool operator==(const DbConfig&) const = default;
};

// The stack's cache.
struct RedisConfig {
  std::string RedisPassword;
  bool operator==(const RedisConfig&) const = default;
};

// The application's own settings.
struct AppConfig {
  std::string Host;
  std::string Key;
  KeyPair PassportKeyPair;
  std::string MainDir;
  std::string BinDir;
  std::string BackupDir;
  std::string ConfigDir;
  std::string ConfigFile;
  bool Debug = false;
  std::string DryRunDir;
  std::string Environment;
  bool DemoMode = false;
  bool operator==(const AppConfig&) const = default;
};

// One logrotate block: the file under /etc/logrotate.d, the log pattern and its directives.
using LogRotation = host::LogRotation;

// How many backups the update service keeps.
struct BackupRotation {
  std::int64_t StoreLast = 0;
  bool operator==(const BackupRotation&) const = default;
};

// The update service's settings.
struct UpdateServiceConfig {
  std::string Channel;
  std::string CheckUrl;
  std::string LockFile;
  config::LogRotation LogRotation;
  config::BackupRotation BackupRotation;
  std::int64_t StackUpdated = 0;
  bool operator==(const UpdateServiceConfig&) const = default;
};

// The Docker stack: names, replica counts, volumes and images.
struct DockerConfig {
  std::string StackName;
  std::string StackFilePath;
  std::string StackDryRunName;
  std::string StackDryRunFilePath;
  std::string ServiceNameApi;
  std::string ServiceNameWorkers;
  std::string ServiceNameEcho;
  std::string ServiceNameNginx;
  std::string ServiceNameRedis;
  std::string ServiceNameInfluxDb;
  std::string ServiceNameRabbitMq;
  std::string ServiceNamePostgreSql;
  std::int64_t StackServiceApiDeployReplicas = 0;
  std::int64_t StackServiceWorkersDeployReplicas = 0;
  std::int64_t StackServiceEchoDeployReplicas = 0;
  std::int64_t StackServiceNginxDeployReplicas = 0;
  std::int64_t StackServiceRedisDeployReplicas = 0;
  std::int64_t StackServiceInfluxDbDeployReplicas = 0;
  std::int64_t StackServiceRabbitMqDeployReplicas = 0;
  std::int64_t StackServicePostgreSqlDeployReplicas = 0;
  std::string VolNameMisc;
  std::string VolNameCerts;
  std::string VolNameRedis;
  std::string VolNamePublic;
  std::string VolNameRabbitMq;
  std::string VolNameInfluxDb;
  std::string VolNameIsoImages;
  std::string VolNamePostgreSql;
  std::string HostVolNameMisc;
  std::string HostVolNameCerts;
  std::string HostVolNameRedis;
  std::string HostVolNamePublic;
  std::string HostVolNameRabbitMq;
  std::string HostVolNameInfluxDb;
  std::string HostVolNameIsoImages;
  std::string HostVolNamePostgreSql;
  std::string HostVolNamePostgreSqlDryRun;
  std::string ImageApi;
  std::string ImageWorkers;
  std::string ImageEcho;
  std::string ImageNginx;
  std::string ImageRedis;
  std::string ImageRabbitMq;
  std::string ImageInfluxDb;
  std::string ImagePostgreSql;
  bool operator==(const DockerConfig&) const = default;
};

// One server of a cluster.
struct Node {
  std::string IP;
  std::string Hostname;
  std::vector<std::string> Disks;
  bool operator==(const Node&) const = default;
};

// The cluster this installation belongs to; all empty for a single server.
struct ClusterConfig {
  std::string JoinTokenManager;
  std::vector<Node> Nodes;
  std::string PrivateKeyPath;
  std::string StorageName;
  std::string VirtualIP;
  std::string RealIP;
  bool operator==(const ClusterConfig&) const = default;
};

// The installation configuration.
struct Config {
  std::vector<User> Admins;
  WebConfig Web;
  StorageConfig Storage;
  AmpqConfig Ampq;
  DbConfig Db;
  RedisConfig Redis;
  AppConfig App;
  UpdateServiceConfig UpdateService;
  DockerConfig Docker;
  std::string DockerRegistryDnsDealer;
  core::OsRelease Os;  // read from the host, never stored
  ClusterConfig Cluster;

  // [MainDir, BinDir, ConfigDir].
  [[nodiscard]] std::vector<std::string> GetApplicationDirectories() const;
  // The eight host directories behind the stack's volumes.
  [[nodiscard]] std::vector<std::string> GetStackStorageDirectories() const;
  // The eight stack directories followed by the log directory.
  [[nodiscard]] std::vector<std::string> GetAllStorageDirectories() const;
  // The eight host volume names of the stack.
  [[nodiscard]] std::vector<std::string> GetStackStorageNames() const;
  // Storage name ("certs", "misc", ...) to host directory.
  [[nodiscard]] std::map<std::string, std::string> GetMapStorageToDirectory() const;
  // The eight image references: api, workers, echo, nginx, redis, influxdb, rabbitmq, postgresql.
  [[nodiscard]] std::vector<std::string> GetDockerImages() const;
  // The same eight references.
  [[nodiscard]] std::vector<std::string> GetDockerImagesOur() const;
  // The eight references of fresh defaults (current registry base and version).
  [[nodiscard]] std::vector<std::string> GetDockerImagesDefaults() const;
  // cert.crt and priv.key in the certificate directory.
  [[nodiscard]] CertificateKeyPair GetCertKeyPair() const;
  // The passport key files in the certificate directory.
  [[nodiscard]] KeyPair GetPassportKeyPair() const;
  // "<scheme>://<host>:<https port>/".
  [[nodiscard]] std::string GetUrlApi() const;
  // The same as GetUrlApi.
  [[nodiscard]] std::string GetUrlUiUserArea() const;
  // GetUrlApi followed by "admin".
  [[nodiscard]] std::string GetUrlUiAdminArea() const;
  // GetUrlApi without its trailing "/", followed by "/api/v1".
  [[nodiscard]] std::string GetUrlApiEndPoint() const;

  // The passwords, keys and tokens the configuration holds, empty ones included.
  [[nodiscard]] std::vector<std::string> Secrets() const;

  // A copy whose eight image references are the defaults.
  [[nodiscard]] Config UpdateDockerImagesFromDefaults() const;
  // A copy whose eight service names are the defaults.
  [[nodiscard]] Config UpdateDockerServiceNamesFromDefaults() const;
  // Creates every storage directory (mode 0640) in order; stops at the first error.
  [[nodiscard]] core::Result<void> PrepareStackStorageDirectories() const;
  // Writes a new passport key pair unless both key files exist.
  [[nodiscard]] core::Result<void> PrepareLaravelPassportKeys() const;

  bool operator==(const Config&) const = default;
};

// The defaults with empty credentials, host, application key and OS values.
Config GetDefaults();
// A complete new configuration: defaults, this host's name and OS, a new key and new credentials.
core::Result<Config> NewConfig();
// A new application key: "base64:" and 32 random bytes in standard Base64.
core::Result<std::string> NewAppKey();
// Re-points the image repository base at the CNAME target of `dns_dealer` + "/nxt", or the built-in base.
void UpdateDockerRepoBase(const std::string& dns_dealer);
// The image repository base in use.
std::string DockerRepoBase();
// Replaces the image repository base.
void SetDockerRepoBase(std::string base);
// The built-in repository base: the registry host followed by "/nxt".
std::string BuiltInRepoBase();
// UpdateDockerImagesFromDefaults, then UpdateDockerServiceNamesFromDefaults.
Config Update(const Config& config);

}  // namespace mivra::config
