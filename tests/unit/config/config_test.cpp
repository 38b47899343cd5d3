/*
 * Checks the values a configuration computes or generates, without reading or writing its file.
 * New configurations are drawn twice and compared, to separate random credentials from fixed
 * defaults; image names, URLs and directories are derived from a few fields that the tests set;
 * and an update is applied to altered settings to see which are reset. The version and the image
 * base are shared by the whole process, so tests set what they rely on and the fixture puts the
 * version back.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "core/build_info.h"
#include "core/settings.h"

namespace mivra::config {
namespace {

using ::testing::ElementsAre;

// Points the registry alias at nothing, so no test asks a DNS server.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("MIVRA_REGISTRY_ALIAS", "", 1); }
  void TearDown() override {
    ::unsetenv("MIVRA_REGISTRY_ALIAS");
    // The version is global and goes into image tags, so one test's value would otherwise reach
    // the next.
    build::SetVersion(build::Original().Version);
  }
};

TEST_F(ConfigTest, NewConfigDrawsFreshSecretsAndKeepsEverythingElse) {
  auto first = NewConfig();
  auto second = NewConfig();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  const std::regex name("ap_[a-zA-Z0-9]{8}");
  const std::regex secret("[a-zA-Z0-9]{16}");
  for (const Config* c : {&*first, &*second}) {
    EXPECT_TRUE(std::regex_match(c->Db.Name, name)) << c->Db.Name;
    EXPECT_TRUE(std::regex_match(c->Db.User, name));
    EXPECT_TRUE(std::regex_match(c->Ampq.AmpqUser, name));
    EXPECT_TRUE(std::regex_match(c->Db.Password, secret));
    EXPECT_TRUE(std::regex_match(c->Ampq.AmpqPassword, secret));
    EXPECT_TRUE(std::regex_match(c->Redis.RedisPassword, secret));
    // 32 bytes make ten groups of three and two bytes over: 40 characters, then 3 more and one
    // "=", which gives the 43 plus padding matched here.
    EXPECT_TRUE(std::regex_match(c->App.Key, std::regex("base64:[A-Za-z0-9+/]{43}=")));
    EXPECT_FALSE(c->App.Host.empty());
  }
  EXPECT_NE(first->Db.Password, second->Db.Password);
  // Both have the same ap_ form but are drawn separately, so one must not be a copy of the other.
  EXPECT_NE(first->Db.Name, first->Db.User);
  EXPECT_NE(first->App.Key, second->App.Key);
  // Moving the first configuration's random fields into a copy of the second should make the two
  // equal. A new random field outside these groups would fail here.
  Config same = *second;
  same.Db = first->Db;
  same.Ampq = first->Ampq;
  same.Redis = first->Redis;
  same.App.Key = first->App.Key;
  EXPECT_EQ(same, *first) << "paths, ports, names and replica counts do not change";
}

TEST_F(ConfigTest, ImageTagsFollowTheVersionAndTheBuiltInBaseAfterAFailedLookup) {
  build::SetVersion("1.0.5");
  UpdateDockerRepoBase("");
  const std::string base = settings::RegistryHost() + "/nxt";
  // The first four images carry the product version, 1.0.5 here, while the other four keep fixed
  // tags of their own, so a new version does not change them.
  EXPECT_THAT(GetDefaults().GetDockerImages(),
              ElementsAre(base + "/api:1.0.5", base + "/workers:1.0.5", base + "/echo:1.0.5", base + "/nginx:1.0.5",
                          base + "/redis:5.0-alpine", base + "/influxdb:1.7-alpine",
                          base + "/rabbitmq:3.8.0-management-alpine", base + "/postgres:12.2-alpine"));
}

TEST_F(ConfigTest, UrlsAndDirectories) {
  Config c = GetDefaults();
  c.App.Host = "203.0.113.5";
  EXPECT_EQ(c.GetUrlApi(), "https://203.0.113.5:443/");
  EXPECT_EQ(c.GetUrlUiAdminArea(), "https://203.0.113.5:443/admin");
  EXPECT_EQ(c.GetUrlApiEndPoint(), "https://203.0.113.5:443/api/v1");
  c.Web.HttpScheme = "http";
  // Only the scheme changes: the port stays 443 even with http.
  EXPECT_EQ(c.GetUrlUiUserArea(), "http://203.0.113.5:443/") << "every URL uses the HTTPS port";

  EXPECT_EQ(c.GetStackStorageDirectories().size(), 8u);
  const auto all = c.GetAllStorageDirectories();
  ASSERT_EQ(all.size(), 9u);
  // The ninth directory is the log directory, added after the eight that belong to the stack.
  EXPECT_EQ(all.back(), "/var/log/mivra");
  EXPECT_EQ(c.GetMapStorageToDirectory().at("postgresql"), "/usr/local/mivra/postgresql");
  // The value already ends in a slash, and the joined paths below must not double it. The
  // certificate and the passport keys both follow this one setting.
  c.Storage.CertFiles = "/srv/certs/";
  EXPECT_EQ(c.GetCertKeyPair().CertFilePath, "/srv/certs/cert.crt");
  EXPECT_EQ(c.GetPassportKeyPair().PrivateKeyFilePath, "/srv/certs/passport_private.key");
}

TEST_F(ConfigTest, UpdateRestoresImagesAndServiceNames) {
  Config c = GetDefaults();
  c.Docker.ImageApi = "old/api:0.9";
  c.Docker.ServiceNameApi = "renamed";
  c.Docker.StackName = "kept";
  // Changed images and service names return to their defaults, but the stack name is kept, so an
  // update still addresses the stack that is deployed.
  const Config updated = Update(c);
  EXPECT_EQ(updated.Docker.ImageApi, GetDefaults().Docker.ImageApi);
  EXPECT_EQ(updated.Docker.ServiceNameApi, "mivra_api");
  EXPECT_EQ(updated.Docker.StackName, "kept");
}

}  // namespace
}  // namespace mivra::config
