// Built-in endpoints and credentials: compiled defaults that the environment
// variable MIVRA_<NAME> replaces (tests point them at loopback).
#pragma once

#include <chrono>
#include <string>

namespace mivra::settings {

// Web address of the End-User License Agreement (MIVRA_EULA_URL).
std::string EulaUrl();
// Directory address of the ACME v2 service (MIVRA_ACME_DIRECTORY).
std::string AcmeDirectory();
// Address of the public DNS resolver asked about the hostname (MIVRA_PUBLIC_RESOLVER).
std::string PublicResolver();
// D-Bus address of the service manager's private socket (MIVRA_SYSTEMD_ADDRESS).
std::string SystemdAddress();
// Host of the cloud image registry, with its account number (MIVRA_REGISTRY_HOST).
std::string RegistryHost();
// Host name whose CNAME names the registry host to use (MIVRA_REGISTRY_ALIAS).
std::string RegistryAlias();
// Access key id of the cloud account that reads the registry (MIVRA_REGISTRY_ACCESS_KEY_ID).
std::string RegistryAccessKeyId();
// Secret access key of that account (MIVRA_REGISTRY_SECRET_ACCESS_KEY).
std::string RegistrySecretAccessKey();
// Address of the registry token service; "{region}" stands for the region (MIVRA_REGISTRY_TOKEN_ENDPOINT).
std::string RegistryTokenEndpoint();
// Address of the update index document (MIVRA_UPDATE_INDEX_URL).
std::string UpdateIndexUrl();
// Scheme and host of Docker's package download server (MIVRA_DOCKER_PACKAGE_SERVER).
std::string DockerPackageServer();
// Address of the cephadm script of Ceph's octopus release (MIVRA_CEPHADM_URL).
std::string CephadmUrl();
// SHA-256 digest, lower-case hex, the cephadm script must have; empty refuses every script (MIVRA_CEPHADM_SHA256).
std::string CephadmSha256();
// Address of Ceph's release signing key, ending in /keys/release.asc (MIVRA_CEPH_RELEASE_KEY_URL).
std::string CephReleaseKeyUrl();
// Host of the public registry holding the maker's mirror of the Ceph image (MIVRA_CEPH_MIRROR_REGISTRY).
std::string CephMirrorRegistry();
// Host of the registry of the Ceph image that cephadm deploys (MIVRA_CEPH_IMAGE_REGISTRY).
std::string CephImageRegistry();
// Address the usage analytics events are posted to (MIVRA_ANALYTICS_URL).
std::string AnalyticsUrl();
// API key of the usage analytics, 32 hexadecimal digits; empty turns analytics off (MIVRA_ANALYTICS_API_KEY).
std::string AnalyticsApiKey();
// Crash-report project address; empty turns crash reports off (MIVRA_CRASH_REPORT_DSN).
std::string CrashReportDsn();
// How long the dry run of a stack update waits for the new api service: 360 s, or the whole seconds of
// MIVRA_DRY_RUN_WAIT.
std::chrono::seconds DryRunWait();
// How long the update service waits before each cycle of its update loop: 900 s, or the whole seconds of
// MIVRA_UPDATE_LOOP_INTERVAL.
std::chrono::seconds UpdateLoopInterval();
// How long the update service waits before each certificate renewal: 604800 s (7 days), or the whole
// seconds of MIVRA_RENEW_INTERVAL.
std::chrono::seconds RenewInterval();

}  // namespace mivra::settings
