// The configuration's log dump: every field by its key, secrets masked.
#include "config/config_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mivra::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every secret has its own value, so a leak can be traced to its field. The email is no secret and
// has to stay readable.
Config withSecrets() {
  Config conf = GetDefaults();
  conf.Admins = {User{.AuthLink = "https://x.test/link/s3cr3t-link", .Email = "admin@x.test", .Password = "pw-admin"}};
  conf.Db.Password = "pw-db";
  conf.Ampq.AmpqPassword = "pw-ampq";
  conf.Redis.RedisPassword = "pw-redis";
  conf.App.Key = "base64:app-key";
  conf.Cluster.JoinTokenManager = "SWMTKN-join";
  return conf;
}

TEST(DetailedFormTest, ShowsEveryKeyAndMasksEverySecret) {
  const std::string dump = DetailedForm(withSecrets());
  // These are fragments, such as app-key without its base64: prefix, so a value that is only
  // partly masked is caught too.
  for (const char* secret : {"s3cr3t-link", "pw-admin", "pw-db", "pw-ampq", "pw-redis", "app-key", "SWMTKN-join"}) {
    EXPECT_THAT(dump, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_THAT(dump, HasSubstr(R"(admins:[{auth_link:"***" email:"admin@x.test" password:"***"}])"));
  EXPECT_THAT(dump, HasSubstr(R"(db:{name:"" user:"" password:"***"})"));
  EXPECT_THAT(dump, HasSubstr(R"(app:{host:"" key:"***" passport_key_pair:{public_key_file:)"));
  EXPECT_THAT(dump, HasSubstr("ui_port_https:443"));
  EXPECT_THAT(dump, HasSubstr("debug:false"));
  EXPECT_THAT(dump, HasSubstr(R"(nodes:[])"));
}

TEST(DetailedFormTest, EmptySecretsStayVisiblyEmpty) {
  const std::string dump = DetailedForm(GetDefaults());
  EXPECT_THAT(dump, HasSubstr(R"(ampq_password:"")"));
  // The defaults hold no secrets, so no mask may appear at all. That lets a reader of the log tell
  // an unset password from a set one.
  EXPECT_THAT(dump, Not(HasSubstr("***")));
}

}  // namespace
}  // namespace mivra::config
