#include <iostream>

#include "cert/acme_client.h"
#include "cert/renew.h"
#include "cli/modes.h"
#include "core/context.h"
#include "core/go_format.h"
#include "core/logger.h"

namespace mivra::cli {

int RunLetsencrypt(const Invocation& run) {
  const LetsencryptFlags& flags = run.line.letsencrypt;
  if (flags.email.empty() || flags.out_cert.empty() || flags.out_priv.empty() || flags.domain.empty()) {
    logger::Get().Warnf("one of required parameters is empty: email:'%s' out-cert:'%s' out-priv:'%s' domain:'%s'",
                        flags.email, flags.out_cert, flags.out_priv, flags.domain);
    run.line.letsencrypt_set.PrintUsage(std::cerr);
    return 0;
  }
  if (flags.check_renew) {
    const cert::RenewDecision decision = cert::IsNeedRenew(flags.out_cert, flags.domain);
    if (decision.Err) {
      logger::Get().Warnf("failed to check certificate before renew: %s", *decision.Err);
      logger::Get().Report(core::Sprintf("failed to check certificate before renew: %w", *decision.Err));
    }
    if (!decision.Renew) return 0;
  }
  // The ACME client logs through the program logger.
  const cert::AcmeClient client{.Email = flags.email,
                                .ServerURL = flags.server_url,
                                .UseHttp01 = true,
                                .UseTlsAlpn01 = false,
                                .PortForHttp01 = flags.http_port,
                                .PortForTlsAlpn01 = flags.tls_port,
                                .OutCertPath = flags.out_cert,
                                .OutPrivPath = flags.out_priv,
                                .Domains = {flags.domain}};
  if (auto issued = client.IssueCertificate(core::Context::Background()); !issued) {
    logger::Get().Errorf("failed to issue letsencrypt certificate: %s", issued.error());
  }
  return 0;
}

}  // namespace mivra::cli
