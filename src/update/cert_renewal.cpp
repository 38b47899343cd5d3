/*
 * Renews the web server's certificate by running commands inside the stack's nginx container.
 * RenewCerts loops over RenewLetsEncrypt, which first has IssueLetsEncryptCert run the installer
 * there and then, if that succeeded, reloads nginx. Both commands go through execInNginx under one
 * shared time limit. Errors travel up as results, and the loop logs them and carries on.
 */
#include "update/cert_renewal.h"

#include "config/config_file.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "docker/containers.h"

namespace mivra::update {
namespace {

// Where the stack mounts the certificate directory in the nginx container.
constexpr std::string_view kNginxCertificate = "/etc/nginx/certs/cert.crt";
constexpr std::string_view kNginxPrivateKey = "/etc/nginx/certs/priv.key";
// The ports the renewal answers its challenges on inside the container.
constexpr std::string_view kRenewalHttpPort = "5080";
constexpr std::string_view kRenewalTlsPort = "5443";

// "failed to update letsencrypt cert: <field> in config is empty" for the first field the renewal misses.
core::Result<void> checkRenewalConfig(const config::Config& conf) {
  // True marks a missing setting. The order decides which one is reported: with no admins and no
  // host, the error names Admins.Email.
  const std::pair<bool, std::string_view> required[] = {
      {conf.Admins.empty(), "Admins.Email"},
      {conf.App.Host.empty(), "App.Host"},
      {conf.Web.HttpsSettings.LetsEncryptServerURL.empty(), "Web.HttpsSettings.LetsEncryptServerURL"},
      {conf.Docker.ServiceNameNginx.empty(), "Docker.ServiceNameNginx"},
  };
  for (const auto& [missing, field] : required) {
    if (missing)
      return std::unexpected(core::Errorf("failed to update letsencrypt cert: %s in config is empty", field));
  }
  return {};
}

// Runs `command` once in the stack's first running nginx container.
core::Result<docker::ExecRespResult> execInNginx(const core::Context& context, const config::Config& conf,
                                                 const std::vector<std::string>& command) {
  auto response = docker::ExecInServiceContainer(context, kRenewalStack, conf.Docker.ServiceNameNginx, command);
  if (!response) return std::unexpected(core::Errorf("failed to exec command %s: %w", command, response.error()));
  return response;
}

}  // namespace

std::vector<std::string> RenewalCommand(const config::Config& conf) {
  // The output paths and ports are those inside the container, where the command runs. The test
  // for an empty admin list keeps front() from being called on an empty list when this is used
  // without checkRenewalConfig.
  return {"installer",
          "-letsencrypt",
          "-check-renew",
          "-email",
          conf.Admins.empty() ? "" : conf.Admins.front().Email,
          "-domain",
          conf.App.Host,
          "-server-url",
          conf.Web.HttpsSettings.LetsEncryptServerURL,
          "-out-cert",
          std::string(kNginxCertificate),
          "-out-priv",
          std::string(kNginxPrivateKey),
          "-http-port",
          std::string(kRenewalHttpPort),
          "-tls-port",
          std::string(kRenewalTlsPort)};
}

std::vector<std::string> NginxReloadCommand() { return {"/usr/sbin/nginx", "-s", "reload"}; }

void RenewCerts(const core::Context& context, std::chrono::milliseconds interval) {
  // The wait comes first, so the first renewal runs one interval after the call, and a failed one
  // is tried again only after another interval. The loop ends when SleepFor returns false.
  while (context.SleepFor(interval)) {
    if (auto renewed = RenewLetsEncrypt(context); !renewed) {
      logger::Get().Errorf("failed to renew letsencrypt: %s", renewed.error());
    }
  }
}

core::Result<void> RenewLetsEncrypt(const core::Context& context, std::chrono::milliseconds limit) {
  // One limit covers both steps: time spent on the renewal is no longer there for the reload.
  const core::Context limited = context.WithTimeout(limit);
  // A copy of its own, so that both steps work with the same settings.
  const config::Config conf = config::ConfigInstance();
  if (auto issued = IssueLetsEncryptCert(limited, conf); !issued) return issued;
  // A running nginx keeps using the certificate it has loaded until it is reloaded, so this must
  // follow the renewal.
  auto reloaded = execInNginx(limited, conf, NginxReloadCommand());
  if (!reloaded) return std::unexpected(reloaded.error());
  logger::Get().Infof("nginx reload: %s", docker::DefaultForm(*reloaded));
  return {};
}

core::Result<void> IssueLetsEncryptCert(const core::Context& context, const config::Config& conf) {
  // Checked before anything runs in the container. A direct caller of this function gets no nginx
  // reload.
  if (auto complete = checkRenewalConfig(conf); !complete) return complete;
  auto renewed = execInNginx(context, conf, RenewalCommand(conf));
  if (!renewed) return std::unexpected(renewed.error());
  logger::Get().Infof("letsencrypt renew: %s", docker::DefaultForm(*renewed));
  return {};
}

}  // namespace mivra::update
