/*
 * Checks the command line that renews the certificate and the checks on the configuration that
 * come before it runs. Both tests start from one complete configuration, so whatever a case clears
 * is the only thing missing, and no container or certificate server is needed.
 */
#include "update/cert_renewal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"

namespace mivra::update {
namespace {

// A configuration with everything the renewal needs.
config::Config renewable() {
  config::Config conf = config::GetDefaults();
  // Two administrators, so that the command shows which one's address it takes.
  conf.Admins.resize(2);
  conf.Admins[0].Email = "first@example.test";
  conf.Admins[1].Email = "second@example.test";
  conf.App.Host = "mivra.example.test";
  conf.Web.HttpsSettings.LetsEncryptServerURL = "https://acme.example.test/directory";
  conf.Docker.ServiceNameNginx = "nginx";
  return conf;
}

// The vector is compared whole, so the order of the arguments counts too, and each value is an
// element of its own. The nginx service name is absent from it, though IssueLetsEncryptCert below
// fails without one.
TEST(RenewalCommandTest, AsksTheFirstAdministratorsCertificateForTheHostIntoTheMountedDirectory) {
  EXPECT_EQ(
      RenewalCommand(renewable()),
      (std::vector<std::string>{"installer", "-letsencrypt", "-check-renew", "-email", "first@example.test", "-domain",
                                "mivra.example.test", "-server-url", "https://acme.example.test/directory", "-out-cert",
                                "/etc/nginx/certs/cert.crt", "-out-priv", "/etc/nginx/certs/priv.key", "-http-port",
                                "5080", "-tls-port", "5443"}));
}

TEST(IssueLetsEncryptCertTest, AnIncompleteConfigurationFailsWithTheFirstMissingFieldBeforeAnyExec) {
  struct Case {
    std::function<void(config::Config&)> clear;
    std::string message;
  };
  const Case cases[] = {
      {[](config::Config& c) { c.Admins.clear(); },
       "failed to update letsencrypt cert: Admins.Email in config is empty"},
      {[](config::Config& c) {
         // Two fields are missing here and only App.Host is reported, so its check has to come
         // before the one for the service name and end the call.
         c.App.Host.clear();
         c.Docker.ServiceNameNginx.clear();
       },
       "failed to update letsencrypt cert: App.Host in config is empty"},
      {[](config::Config& c) { c.Web.HttpsSettings.LetsEncryptServerURL.clear(); },
       "failed to update letsencrypt cert: Web.HttpsSettings.LetsEncryptServerURL in config is empty"},
      {[](config::Config& c) { c.Docker.ServiceNameNginx.clear(); },
       "failed to update letsencrypt cert: Docker.ServiceNameNginx in config is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    config::Config conf = renewable();
    c.clear(conf);

    const core::Result<void> issued = IssueLetsEncryptCert(core::Context::Background(), conf);

    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace mivra::update
