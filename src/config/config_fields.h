// The YAML key of every stored field, in field order; the reader and the writer both walk these.
#pragma once

#include <concepts>
#include <type_traits>

#include "config/config.h"

namespace mivra::config {

// Whether `T` is `Record`, const or not.
template <class T, class Record>
concept RecordOf = std::same_as<std::remove_const_t<T>, Record>;

template <RecordOf<User> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("auth_link", r.AuthLink);
  visit("email", r.Email);
  visit("password", r.Password);
}

template <RecordOf<CertificateKeyPair> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("certificate_file", r.CertFilePath);
  visit("private_key_file", r.PrivateKeyFilePath);
}

template <RecordOf<KeyPair> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("public_key_file", r.PublicKeyFilePath);
  visit("private_key_file", r.PrivateKeyFilePath);
}

template <RecordOf<HttpsSettings> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("letsencrypt_server_url", r.LetsEncryptServerURL);
  visit("existed_certificate", r.ExistedCertificate);
  visit("certificate", r.Certificate);
}

template <RecordOf<WebConfig> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("ui_port_http", r.UiPortHttp);
  visit("ui_port_https", r.UiPortHttps);
  visit("http_scheme", r.HttpScheme);
  visit("https_settings", r.HttpsSettings);
}

template <RecordOf<StorageConfig> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("log_files", r.LogFiles);
  visit("cert_files", r.CertFiles);
  visit("misc_files", r.MiscFiles);
  visit("redis_files", r.RedisFiles);
  visit("public_files", r.PublicFiles);
  visit("rabbitmq_files", r.RabbitMqFiles);
  visit("influxdb_files", r.InfluxDbFiles);
  visit("iso_images_files", r.IsoImagesFiles);
  visit("postgresql_files", r.PostgreSqlFiles);
  visit("postgresql_dry_run_files", r.PostgreSqlDryRunFiles);
}

template <RecordOf<AmpqConfig> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("ampq_port", r.AmpqPort);
  visit("ampq_exchange", r.AmpqExchange);
  visit("ampq_user", r.AmpqUser);
  visit("ampq_password", r.AmpqPassword);
}

template <RecordOf<DbConfig> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("name", r.Name);
  visit("user", r.User);
  visit("password", r.Password);
}

template <RecordOf<RedisConfig> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("redis_password", r.RedisPassword);
}

template <RecordOf<AppConfig> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("host", r.Host);
  visit("key", r.Key);
  visit("passport_key_pair", r.PassportKeyPair);
  visit("main_dir", r.MainDir);
  visit("bin_dir", r.BinDir);
  visit("backup_dir", r.BackupDir);
  visit("config_dir", r.ConfigDir);
  visit("config_file", r.ConfigFile);
  visit("debug", r.Debug);
  visit("dry_run_dir", r.DryRunDir);
  visit("environment", r.Environment);
  visit("demo_mode", r.DemoMode);
}

template <RecordOf<LogRotation> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("name", r.Name);
  visit("pattern", r.Pattern);
  visit("settings", r.Settings);
}

template <RecordOf<BackupRotation> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("storelast", r.StoreLast);
}

template <RecordOf<UpdateServiceConfig> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("channel", r.Channel);
  visit("check_url", r.CheckUrl);
  visit("lock_file", r.LockFile);
  visit("log_rotation", r.LogRotation);
  visit("backup_rotation", r.BackupRotation);
  visit("stack_updated_flag", r.StackUpdated);
}

template <RecordOf<DockerConfig> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("stack_name", r.StackName);
  visit("stack_file_path", r.StackFilePath);
  visit("stack_dry_run_name", r.StackDryRunName);
  visit("stack_dryrun_file_path", r.StackDryRunFilePath);
  visit("service_name_api", r.ServiceNameApi);
  visit("service_name_workers", r.ServiceNameWorkers);
  visit("service_name_echo", r.ServiceNameEcho);
  visit("service_name_nginx", r.ServiceNameNginx);
  visit("service_name_redis", r.ServiceNameRedis);
  visit("service_name_influxdb", r.ServiceNameInfluxDb);
  visit("service_name_rabbitmq", r.ServiceNameRabbitMq);
  visit("service_name_postgresql", r.ServiceNamePostgreSql);
  visit("stack_service_api_deploy_replicas", r.StackServiceApiDeployReplicas);
  visit("stack_service_workers_deploy_replicas", r.StackServiceWorkersDeployReplicas);
  visit("stack_service_echo_deploy_replicas", r.StackServiceEchoDeployReplicas);
  visit("stack_service_nginx_deploy_replicas", r.StackServiceNginxDeployReplicas);
  visit("stack_service_redis_deploy_replicas", r.StackServiceRedisDeployReplicas);
  visit("stack_service_influxdb_deploy_replicas", r.StackServiceInfluxDbDeployReplicas);
  visit("stack_service_rabbitmq_deploy_replicas", r.StackServiceRabbitMqDeployReplicas);
  visit("stack_service_postgresql_deploy_replicas", r.StackServicePostgreSqlDeployReplicas);
  visit("vol_name_misc", r.VolNameMisc);
  visit("vol_name_certs", r.VolNameCerts);
  visit("vol_name_redis", r.VolNameRedis);
  visit("vol_name_public", r.VolNamePublic);
  visit("vol_name_rabbitmq", r.VolNameRabbitMq);
  visit("vol_name_influxdb", r.VolNameInfluxDb);
  visit("vol_name_iso_images", r.VolNameIsoImages);
  visit("vol_name_postgresql", r.VolNamePostgreSql);
  visit("host_vol_name_misc", r.HostVolNameMisc);
  visit("host_vol_name_certs", r.HostVolNameCerts);
  visit("host_vol_name_redis", r.HostVolNameRedis);
  visit("host_vol_name_public", r.HostVolNamePublic);
  visit("host_vol_name_rabbitmq", r.HostVolNameRabbitMq);
  visit("host_vol_name_influxdb", r.HostVolNameInfluxDb);
  visit("host_vol_name_iso_images", r.HostVolNameIsoImages);
  visit("host_vol_name_postgresql", r.HostVolNamePostgreSql);
  visit("host_vol_name_postgresql_dry_run", r.HostVolNamePostgreSqlDryRun);
  visit("image_api", r.ImageApi);
  visit("image_workers", r.ImageWorkers);
  visit("image_echo", r.ImageEcho);
  visit("image_nginx", r.ImageNginx);
  visit("image_redis", r.ImageRedis);
  visit("image_rabbitmq", r.ImageRabbitMq);
  visit("image_influxdb", r.ImageInfluxDb);
  visit("image_postgresql", r.ImagePostgreSql);
}

template <RecordOf<Node> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("ip", r.IP);
  visit("hostname", r.Hostname);
  visit("disks", r.Disks);
}

template <RecordOf<ClusterConfig> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("join_token_manager", r.JoinTokenManager);
  visit("nodes", r.Nodes);
  visit("private_key_path", r.PrivateKeyPath);
  visit("storage_name", r.StorageName);
  visit("virtual_ip", r.VirtualIP);
  visit("real_ip", r.RealIP);
}

template <RecordOf<Config> T, class Visit>
void VisitFields(T& r, Visit&& visit) {
  visit("admins", r.Admins);
  visit("web", r.Web);
  visit("storage", r.Storage);
  visit("ampq", r.Ampq);
  visit("db", r.Db);
  visit("redis", r.Redis);
  visit("app", r.App);
  visit("update_service", r.UpdateService);
  visit("docker", r.Docker);
  visit("registry_dns", r.DockerRegistryDnsDealer);
  visit("cluster", r.Cluster);
}

}  // namespace mivra::config
