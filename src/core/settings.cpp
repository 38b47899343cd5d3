#include "core/settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/settings_defaults.h"

namespace mivra::settings {
namespace {

// The environment's value when the variable is set (even to an empty text), else the default.
std::string valueOf(const char* variable, const char* compiled_default) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : compiled_default;
}

// The whole seconds of `variable` when it holds a positive whole number, else `fallback`.
std::chrono::seconds secondsOf(const char* variable, std::chrono::seconds fallback) {
  const std::string text = valueOf(variable, "");
  long long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size() || seconds <= 0) return fallback;
  return std::chrono::seconds(seconds);
}

// The periods when their variables are unset.
constexpr std::chrono::seconds kDryRunWait{360};
constexpr std::chrono::seconds kUpdateLoopInterval{900};
constexpr std::chrono::seconds kRenewInterval{604800};

}  // namespace

std::string EulaUrl() { return valueOf("MIVRA_EULA_URL", defaults::kEulaUrl); }
std::string AcmeDirectory() { return valueOf("MIVRA_ACME_DIRECTORY", defaults::kAcmeDirectory); }
std::string PublicResolver() { return valueOf("MIVRA_PUBLIC_RESOLVER", defaults::kPublicResolver); }
std::string SystemdAddress() { return valueOf("MIVRA_SYSTEMD_ADDRESS", defaults::kSystemdAddress); }
std::string RegistryHost() { return valueOf("MIVRA_REGISTRY_HOST", defaults::kRegistryHost); }
std::string RegistryAlias() { return valueOf("MIVRA_REGISTRY_ALIAS", defaults::kRegistryAlias); }
std::string RegistryAccessKeyId() { return valueOf("MIVRA_REGISTRY_ACCESS_KEY_ID", defaults::kRegistryAccessKeyId); }
std::string RegistrySecretAccessKey() {
  return valueOf("MIVRA_REGISTRY_SECRET_ACCESS_KEY", defaults::kRegistrySecretAccessKey);
}
std::string RegistryTokenEndpoint() {
  return valueOf("MIVRA_REGISTRY_TOKEN_ENDPOINT", defaults::kRegistryTokenEndpoint);
}
std::string UpdateIndexUrl() { return valueOf("MIVRA_UPDATE_INDEX_URL", defaults::kUpdateIndexUrl); }
std::string DockerPackageServer() { return valueOf("MIVRA_DOCKER_PACKAGE_SERVER", defaults::kDockerPackageServer); }
std::string CephadmUrl() { return valueOf("MIVRA_CEPHADM_URL", defaults::kCephadmUrl); }
std::string CephadmSha256() { return valueOf("MIVRA_CEPHADM_SHA256", defaults::kCephadmSha256); }
std::string CephReleaseKeyUrl() { return valueOf("MIVRA_CEPH_RELEASE_KEY_URL", defaults::kCephReleaseKeyUrl); }
std::string CephMirrorRegistry() { return valueOf("MIVRA_CEPH_MIRROR_REGISTRY", defaults::kCephMirrorRegistry); }
std::string CephImageRegistry() { return valueOf("MIVRA_CEPH_IMAGE_REGISTRY", defaults::kCephImageRegistry); }
std::string AnalyticsUrl() { return valueOf("MIVRA_ANALYTICS_URL", defaults::kAnalyticsUrl); }
std::string AnalyticsApiKey() { return valueOf("MIVRA_ANALYTICS_API_KEY", defaults::kAnalyticsApiKey); }
std::string CrashReportDsn() { return valueOf("MIVRA_CRASH_REPORT_DSN", defaults::kCrashReportDsn); }

std::chrono::seconds DryRunWait() { return secondsOf("MIVRA_DRY_RUN_WAIT", kDryRunWait); }
std::chrono::seconds UpdateLoopInterval() { return secondsOf("MIVRA_UPDATE_LOOP_INTERVAL", kUpdateLoopInterval); }
std::chrono::seconds RenewInterval() { return secondsOf("MIVRA_RENEW_INTERVAL", kRenewInterval); }

}  // namespace mivra::settings
