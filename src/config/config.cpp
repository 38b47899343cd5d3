#include "config/config.h"

#include <filesystem>
#include <mutex>

#include "core/build_info.h"
#include "core/go_format.h"
#include "core/settings.h"

namespace mivra::config {
namespace {

std::mutex repo_base_mutex;

std::string& repoBase() {
  static std::string base = BuiltInRepoBase();
  return base;
}

// `directory` and `name` joined with one "/" and cleaned.
std::string joinPath(const std::string& directory, const std::string& name) {
  std::string joined = (std::filesystem::path(directory) / name).lexically_normal().string();
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace

std::vector<std::string> Config::GetApplicationDirectories() const { return {App.MainDir, App.BinDir, App.ConfigDir}; }

std::vector<std::string> Config::GetStackStorageDirectories() const {
  return {Storage.CertFiles,     Storage.MiscFiles,     Storage.RedisFiles,     Storage.PublicFiles,
          Storage.RabbitMqFiles, Storage.InfluxDbFiles, Storage.IsoImagesFiles, Storage.PostgreSqlFiles};
}

std::vector<std::string> Config::GetAllStorageDirectories() const {
  std::vector<std::string> directories = GetStackStorageDirectories();
  directories.push_back(Storage.LogFiles);
  return directories;
}

std::vector<std::string> Config::GetStackStorageNames() const {
  return {Docker.HostVolNameMisc,      Docker.HostVolNameCerts,     Docker.HostVolNameRedis,
          Docker.HostVolNamePublic,    Docker.HostVolNameRabbitMq,  Docker.HostVolNameInfluxDb,
          Docker.HostVolNameIsoImages, Docker.HostVolNamePostgreSql};
}

std::vector<std::string> Config::Secrets() const {
  std::vector<std::string> secrets = {Ampq.AmpqPassword, Db.Password, Redis.RedisPassword, App.Key,
                                      Cluster.JoinTokenManager};
  for (const User& admin : Admins) secrets.push_back(admin.Password);
  return secrets;
}

std::map<std::string, std::string> Config::GetMapStorageToDirectory() const {
  return {{"certs", Storage.CertFiles},           {"misc", Storage.MiscFiles},
          {"redis", Storage.RedisFiles},          {"public", Storage.PublicFiles},
          {"rabbitmq", Storage.RabbitMqFiles},    {"influxdb", Storage.InfluxDbFiles},
          {"iso_images", Storage.IsoImagesFiles}, {"postgresql", "/usr/local/mivra/postgresql"}};
}

std::vector<std::string> Config::GetDockerImages() const {
  return {Docker.ImageApi,   Docker.ImageWorkers,  Docker.ImageEcho,     Docker.ImageNginx,
          Docker.ImageRedis, Docker.ImageInfluxDb, Docker.ImageRabbitMq, Docker.ImagePostgreSql};
}

std::vector<std::string> Config::GetDockerImagesOur() const { return GetDockerImages(); }

std::vector<std::string> Config::GetDockerImagesDefaults() const { return GetDefaults().GetDockerImages(); }

CertificateKeyPair Config::GetCertKeyPair() const {
  return {joinPath(Storage.CertFiles, "cert.crt"), joinPath(Storage.CertFiles, "priv.key")};
}

KeyPair Config::GetPassportKeyPair() const {
  return {joinPath(Storage.CertFiles, "passport_public.key"), joinPath(Storage.CertFiles, "passport_private.key")};
}

std::string Config::GetUrlApi() const {
  return core::Sprintf("%s://%s:%d/", Web.HttpScheme, App.Host, Web.UiPortHttps);
}

std::string Config::GetUrlUiUserArea() const { return GetUrlApi(); }

std::string Config::GetUrlUiAdminArea() const { return GetUrlApi() + "admin"; }

std::string Config::GetUrlApiEndPoint() const {
  std::string root = GetUrlApi();
  if (root.ends_with('/')) root.pop_back();
  return root + "/api/v1";
}

Config Config::UpdateDockerImagesFromDefaults() const {
  Config copy = *this;
  const DockerConfig defaults = GetDefaults().Docker;
  copy.Docker.ImageApi = defaults.ImageApi;
  copy.Docker.ImageWorkers = defaults.ImageWorkers;
  copy.Docker.ImageEcho = defaults.ImageEcho;
  copy.Docker.ImageNginx = defaults.ImageNginx;
  copy.Docker.ImageRedis = defaults.ImageRedis;
  copy.Docker.ImageRabbitMq = defaults.ImageRabbitMq;
  copy.Docker.ImageInfluxDb = defaults.ImageInfluxDb;
  copy.Docker.ImagePostgreSql = defaults.ImagePostgreSql;
  return copy;
}

Config Config::UpdateDockerServiceNamesFromDefaults() const {
  Config copy = *this;
  const DockerConfig defaults = GetDefaults().Docker;
  copy.Docker.ServiceNameApi = defaults.ServiceNameApi;
  copy.Docker.ServiceNameWorkers = defaults.ServiceNameWorkers;
  copy.Docker.ServiceNameEcho = defaults.ServiceNameEcho;
  copy.Docker.ServiceNameNginx = defaults.ServiceNameNginx;
  copy.Docker.ServiceNameRedis = defaults.ServiceNameRedis;
  copy.Docker.ServiceNameInfluxDb = defaults.ServiceNameInfluxDb;
  copy.Docker.ServiceNameRabbitMq = defaults.ServiceNameRabbitMq;
  copy.Docker.ServiceNamePostgreSql = defaults.ServiceNamePostgreSql;
  return copy;
}

Config GetDefaults() {
  const std::string base = DockerRepoBase();
  const std::string version = build::Version();
  Config c;
  c.Web = {80, 443, "https",
           HttpsSettings{
               settings::AcmeDirectory(), {}, {"/usr/local/mivra/certs/cert.crt", "/usr/local/mivra/certs/priv.key"}}};
  c.Storage = {"/var/log/mivra",
               "/usr/local/mivra/certs",
               "/usr/local/mivra/misc",
               "/usr/local/mivra/redis",
               "/usr/local/mivra/public",
               "/usr/local/mivra/rabbitmq",
               "/usr/local/mivra/influxdb",
               "/usr/local/mivra/iso_images",
               "/usr/local/mivra/postgresql/12/data",
               "/usr/local/mivra/dryrun/postgresql/12/data"};
  c.Ampq = {5671, "amq.direct", "", ""};
  c.App.PassportKeyPair = {"/usr/local/mivra/certs/passport_public.key", "/usr/local/mivra/certs/passport_private.key"};
  c.App.MainDir = "/usr/local/mivra";
  c.App.BinDir = "/usr/local/mivra/bin";
  c.App.BackupDir = "/usr/local/mivra/backup";
  c.App.ConfigDir = "/usr/local/mivra/config";
  c.App.ConfigFile = "/usr/local/mivra/config/config.yml";
  c.App.DryRunDir = "/usr/local/mivra/dryrun";
  c.App.Environment = "production";
  c.UpdateService = {"stable",
                     settings::UpdateIndexUrl(),
                     "/usr/local/mivra/config/update-service.lock",
                     {"installer-update",
                      "/var/log/mivra/*.log",
                      {"daily", "missingok", "rotate 30", "compress", "delaycompress", "copytruncate"}},
                     {5},
                     0};
  DockerConfig& d = c.Docker;
  d.StackName = "mivra";
  d.StackFilePath = "/usr/local/mivra/config/stack.yml";
  d.StackDryRunName = "stack-dryrun";
  d.StackDryRunFilePath = "/usr/local/mivra/config/stack-dryrun.yml";
  d.ServiceNameApi = "mivra_api";
  d.ServiceNameWorkers = "mivra_workers";
  d.ServiceNameEcho = "mivra_echo";
  d.ServiceNameNginx = "mivra_nginx";
  d.ServiceNameRedis = "mivra_cache";
  d.ServiceNameInfluxDb = "mivra_influxdb";
  d.ServiceNameRabbitMq = "mivra_rabbitmq";
  d.ServiceNamePostgreSql = "mivra_postgresql";
  d.StackServiceApiDeployReplicas = d.StackServiceWorkersDeployReplicas = d.StackServiceEchoDeployReplicas =
      d.StackServiceNginxDeployReplicas = d.StackServiceRedisDeployReplicas = d.StackServiceInfluxDbDeployReplicas =
          d.StackServiceRabbitMqDeployReplicas = d.StackServicePostgreSqlDeployReplicas = 1;
  d.VolNameMisc = "vol_misc";
  d.VolNameCerts = "vol_certs";
  d.VolNameRedis = "vol_redis";
  d.VolNamePublic = "vol_public";
  d.VolNameRabbitMq = "vol_rabbitmq";
  d.VolNameInfluxDb = "vol_influxdb";
  d.VolNameIsoImages = "vol_iso_images";
  d.VolNamePostgreSql = "vol_postgresql";
  d.HostVolNameMisc = "mivra_vol_misc";
  d.HostVolNameCerts = "mivra_vol_certs";
  d.HostVolNameRedis = "mivra_vol_redis";
  d.HostVolNamePublic = "mivra_vol_public";
  d.HostVolNameRabbitMq = "mivra_vol_rabbitmq";
  d.HostVolNameInfluxDb = "mivra_vol_influxdb";
  d.HostVolNameIsoImages = "mivra_vol_iso_images";
  d.HostVolNamePostgreSql = "mivra_vol_postgresql";
  d.HostVolNamePostgreSqlDryRun = "stack-dryrun_vol_postgresql";
  d.ImageApi = base + "/api:" + version;
  d.ImageWorkers = base + "/workers:" + version;
  d.ImageEcho = base + "/echo:" + version;
  d.ImageNginx = base + "/nginx:" + version;
  d.ImageRedis = base + "/redis:5.0-alpine";
  d.ImageRabbitMq = base + "/rabbitmq:3.8.0-management-alpine";
  d.ImageInfluxDb = base + "/influxdb:1.7-alpine";
  d.ImagePostgreSql = base + "/postgres:12.2-alpine";
  c.DockerRegistryDnsDealer = settings::RegistryAlias();
  return c;
}

std::string BuiltInRepoBase() { return settings::RegistryHost() + "/nxt"; }

void SetDockerRepoBase(std::string base) {
  std::lock_guard lock(repo_base_mutex);
  repoBase() = std::move(base);
}

std::string DockerRepoBase() {
  std::lock_guard lock(repo_base_mutex);
  return repoBase();
}

Config Update(const Config& config) {
  return config.UpdateDockerImagesFromDefaults().UpdateDockerServiceNamesFromDefaults();
}

}  // namespace mivra::config
