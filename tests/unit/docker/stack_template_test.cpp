/*
 * Checks how a configuration is turned into Docker stack files, both as exact text and as parsed
 * YAML. The fixture fixes the process-wide settings and a configuration, values() binds that
 * configuration to template fields, and render() writes a file in a scratch directory and hands
 * back its text. A test changes conf_ before calling values(), or changes the bound fields
 * afterwards to feed the templates values that a configuration would rarely hold. Much of the
 * checking concerns text that could break out of its place in the YAML, and files that must stay
 * intact when a rendering is refused. TearDown puts the shared settings back for the next test.
 */
#include "docker/stack_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/build_info.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kVersion = "2.5.17";
constexpr const char* kBuildNumber = "17";

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular
// file's 0100600 becomes 0600. A failed stat gives all bits set, which no masked mode can equal.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return static_cast<mode_t>(-1);
  return status.st_mode & 07777;
}

// The keys of a YAML mapping in file order.
std::vector<std::string> keysOf(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first.as<std::string>());
  return keys;
}

// A scalar has no items and gives an empty list, so a command written as one string does not pass
// for a list of words.
std::vector<std::string> stringsOf(const YAML::Node& list) {
  std::vector<std::string> items;
  for (const auto& item : list) items.push_back(item.as<std::string>());
  return items;
}

// Whether `key` appears as a mapping key anywhere below `node`.
bool hasKeyAnywhere(const YAML::Node& node, const std::string& key) {
  // Goes down through mappings and sequences until the key is found; scalars and nulls end a
  // branch with false. Just keys are compared, so a value that happens to equal the name does not
  // count.
  if (node.IsMap()) {
    for (const auto& entry : node) {
      if (entry.first.as<std::string>() == key || hasKeyAnywhere(entry.second, key)) return true;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (hasKeyAnywhere(item, key)) return true;
    }
  }
  return false;
}

// A single-quoted scalar carries the non-specific tag "!", a plain one "?".
bool isQuoted(const YAML::Node& scalar) { return scalar.Tag() == "!"; }

// Fixed registry base, version, endpoints, host, key, credentials and administrators, so that the
// rendered files do not depend on the build or on this machine.
class StackTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MIVRA_ACME_DIRECTORY", "https://acme.example.test/directory", 1);
    ::setenv("MIVRA_UPDATE_INDEX_URL", "https://updates.example.test/installer/index.json", 1);
    // The base is shared by the whole process, so the old one is kept before it is replaced.
    saved_base_ = config::DockerRepoBase();
    config::SetDockerRepoBase("registry.example.test/nxt");
    build::SetVersion(kVersion);
    // Starts from the defaults, so that the tests can rely on default paths and replica counts and
    // set what they want to differ.
    conf_ = config::GetDefaults();
    conf_.App.Host = "panel.example.test";
    conf_.App.Key = "base64:q2Vbb3cQ0ZlJ9m4ZbT2x1sQn8yE4t0aY7uV6wR5eP3o=";
    conf_.Db = {"ap_Db4Name8", "ap_DbUser12", "DbRuzrb5qb96jhwz"};
    conf_.Ampq.AmpqUser = "ap_MqUser34";
    conf_.Ampq.AmpqPassword = "MqBgips7dy52gyuq";
    conf_.Redis.RedisPassword = "RdMhhmn7qe00zmgt";
    // Two administrators, so that a test can tell that the first one's address is taken for Let's
    // Encrypt.
    conf_.Admins = {{"", "first.admin@example.test", "secret-one"}, {"", "second@example.test", "secret-two"}};
  }
  // Runs after a failed assertion too, which is why the registry host set within the golden file
  // test is removed here and not at the end of that test.
  void TearDown() override {
    ::unsetenv("MIVRA_ACME_DIRECTORY");
    ::unsetenv("MIVRA_UPDATE_INDEX_URL");
    ::unsetenv("MIVRA_REGISTRY_HOST");
    config::SetDockerRepoBase(saved_base_);
    build::SetVersion(build::Original().Version);
  }

  // Binds conf_ as it is at the moment of the call, so changes to the configuration have to come
  // first. The explicit version and build number keep the result independent of the build.
  [[nodiscard]] StackTemplateValues values() const { return BindConfigToStackValues(conf_, kVersion, kBuildNumber); }

  // Renders with `generate` into the scratch directory and returns the text.
  std::string render(const std::function<core::Result<void>(const std::string&, const StackTemplateValues&)>& generate,
                     const StackTemplateValues& v) {
    const std::string path = dir_ / "stack.yml";
    // Without this, a generator that failed could leave the previous rendering in place, and its
    // text would be read as the new one.
    std::filesystem::remove(path);
    auto generated = generate(path, v);
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros work just in functions that
    // return void.
    EXPECT_TRUE(generated.has_value()) << generated.error().Message();
    return testing::ReadFile(path);
  }
  // YAML::Load throws on malformed text, so a rendering that is not valid YAML fails the test
  // here.
  YAML::Node renderMain(const StackTemplateValues& v) { return YAML::Load(render(GenerateStackFile, v)); }
  YAML::Node renderDryRun(const StackTemplateValues& v) { return YAML::Load(render(GenerateDryRunStackFile, v)); }

  // gtest builds a new fixture object for each test, so the directory and the configuration are
  // never shared between tests.
  testing::ScratchDir dir_;
  config::Config conf_;
  std::string saved_base_;
};

// Compares `text` with tests/fixtures/stack/<name>; MIVRA_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& name, const std::string& text) {
  const char* tools = std::getenv("MIVRA_TEST_TOOLS");
  // The failed assertion leaves this helper alone, and the calling test goes on to its next file.
  ASSERT_NE(tools, nullptr) << "MIVRA_TEST_TOOLS must name the tests/tools directory";
  const std::string path = std::string(tools) + "/../fixtures/stack/" + name;
  // Just the value "1" rewrites the file; a variable that is set to something else still compares.
  if (const char* update = std::getenv("MIVRA_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back for the comparison below.
    std::ofstream(path, std::ios::binary) << text;
  }
  EXPECT_EQ(text, testing::ReadFile(path)) << "golden file " << path;
}

TEST_F(StackTemplateTest, RendersTheGoldenFiles) {
  expectGolden("stack.yml", render(GenerateStackFile, values()));
  expectGolden("stack-dryrun.yml", render(GenerateDryRunStackFile, values()));
  ::setenv("MIVRA_REGISTRY_HOST", "registry.example.test", 1);
  // StackProbe takes no arguments and gets the registry host from the environment, so the variable
  // has to be set before the call.
  expectGolden("probe.yml", StackProbe());
}

TEST_F(StackTemplateTest, BindsEveryFieldFromTheConfiguration) {
  // Both settings are changed before values() is called, as later changes to conf_ would not reach
  // v.
  conf_.App.Debug = true;
  conf_.Docker.StackServiceNginxDeployReplicas = 4;
  const StackTemplateValues v = values();
  EXPECT_EQ(v.VOL_POSTGRESQL_PATH, "/usr/local/mivra/postgresql/12/data");
  EXPECT_EQ(v.PASSPORT_PRIVATE_KEY, "/usr/local/mivra/certs/passport_private.key");
  EXPECT_EQ(v.PASSPORT_PUBLIC_KEY, "/usr/local/mivra/certs/passport_public.key");
  EXPECT_TRUE(v.APP_DEBUG);
  EXPECT_EQ(v.SERVICES_NGINX_DEPLOY_REPLICAS, 4);
  EXPECT_EQ(v.LETSENCRYPT_EMAIL, "first.admin@example.test");
  EXPECT_EQ(v.LETSENCRYPT_DOMAIN, "panel.example.test");
  EXPECT_EQ(v.LETSENCRYPT_SERVER_URL, "https://acme.example.test/directory");
  EXPECT_EQ(v.INDEX_JSON_URL, "https://updates.example.test/installer/index.json");
  // Joined from the registry base, the image name and the version: registry.example.test/nxt, then
  // /api, then :2.5.17.
  EXPECT_EQ(v.IMAGE_API, "registry.example.test/nxt/api:2.5.17");

  // Without explicit values the version and build number are this program's.
  build::SetVersion("9.8.7");
  const StackTemplateValues current = BindConfigToStackValues(conf_);
  EXPECT_EQ(current.FULL_VERSION, "9.8.7");
  // SetVersion replaces the version alone, so the build number is still the one the program was
  // built with.
  EXPECT_EQ(current.BUILDNUMBER, build::Original().BuildNumber);
}

// Walks through the parsed main file section by section. Lists of keys are compared whole and in
// order, so an added, lost or moved entry fails as well as a wrong value.
TEST_F(StackTemplateTest, MainFileHasTheServicesVolumesAndQuotingOfTheStack) {
  conf_.App.DemoMode = true;
  conf_.Docker.StackServiceApiDeployReplicas = 3;
  const YAML::Node stack = renderMain(values());

  EXPECT_THAT(keysOf(stack), ElementsAre("version", "networks", "volumes", "secrets", "services"));
  EXPECT_EQ(stack["version"].as<std::string>(), "3.7");
  // Unquoted, 3.7 would be a number in YAML, while the stack format wants a string here.
  EXPECT_TRUE(isQuoted(stack["version"]));
  EXPECT_THAT(keysOf(stack["networks"]), ElementsAre("app-network"));
  // The network is named without options, which YAML reads as a key with a null value.
  EXPECT_TRUE(stack["networks"]["app-network"].IsNull());

  // The order matters, because the names are compared below with the order in the file.
  const std::vector<std::pair<std::string, std::string>> volumes = {
      {"vol_iso_images", "/usr/local/mivra/iso_images"},
      {"vol_misc", "/usr/local/mivra/misc"},
      {"vol_certs", "/usr/local/mivra/certs"},
      {"vol_redis", "/usr/local/mivra/redis"},
      {"vol_rabbitmq", "/usr/local/mivra/rabbitmq"},
      {"vol_influxdb", "/usr/local/mivra/influxdb"},
      {"vol_postgresql", "/usr/local/mivra/postgresql/12/data"},
      {"vol_public", "/usr/local/mivra/public"}};
  std::vector<std::string> volume_names;
  for (const auto& [name, device] : volumes) {
    volume_names.push_back(name);
    const YAML::Node volume = stack["volumes"][name];
    EXPECT_EQ(volume["driver"].as<std::string>(), "local") << name;
    EXPECT_EQ(volume["driver_opts"]["type"].as<std::string>(), "none") << name;
    EXPECT_EQ(volume["driver_opts"]["o"].as<std::string>(), "bind") << name;
    EXPECT_EQ(volume["driver_opts"]["device"].as<std::string>(), device) << name;
  }
  // The loop checks the volumes listed above; this comparison also catches one that is in the file
  // but not in the list.
  EXPECT_THAT(keysOf(stack["volumes"]), ElementsAreArray(volume_names));
  EXPECT_EQ(stack["secrets"]["passport_private_key"]["file"].as<std::string>(),
            "/usr/local/mivra/certs/passport_private.key");
  EXPECT_EQ(stack["secrets"]["passport_public_key"]["file"].as<std::string>(),
            "/usr/local/mivra/certs/passport_public.key");

  const YAML::Node services = stack["services"];
  EXPECT_THAT(keysOf(services),
              ElementsAre("api", "workers", "nginx", "influxdb", "echo", "postgresql", "cache", "rabbitmq"));
  for (const auto& service : services) {
    const std::string name = service.first.as<std::string>();
    EXPECT_EQ(service.second["logging"]["driver"].as<std::string>(), "journald") << name;
    EXPECT_THAT(keysOf(service.second["networks"]), ElementsAre("app-network")) << name;
    // Each service carries its own name as its single alias on the shared network.
    EXPECT_THAT(stringsOf(service.second["networks"]["app-network"]["aliases"]), ElementsAre(name));
    EXPECT_TRUE(isQuoted(service.second["image"])) << name;
    // Searched at all depths, since "resources", for one, would stand below "deploy" and not
    // directly under the service.
    for (const char* absent : {"healthcheck", "restart", "resources"}) {
      EXPECT_FALSE(hasKeyAnywhere(service.second, absent)) << name << " has " << absent;
    }
  }
  EXPECT_EQ(services["api"]["deploy"]["replicas"].as<int>(), 3);
  // The replica count set for the api leaves the workers at one.
  EXPECT_EQ(services["workers"]["deploy"]["replicas"].as<int>(), 1);
  EXPECT_EQ(services["api"]["deploy"]["update_config"]["delay"].as<std::string>(), "20s");
  EXPECT_EQ(services["api"]["deploy"]["update_config"]["order"].as<std::string>(), "start-first");
  EXPECT_THAT(stringsOf(services["nginx"]["ports"]), ElementsAre("80:80", "443:443"));
  EXPECT_THAT(stringsOf(services["rabbitmq"]["ports"]), ElementsAre("5671:5671"));
  EXPECT_THAT(stringsOf(services["echo"]["depends_on"]), ElementsAre("nginx", "cache", "api"));
  EXPECT_THAT(stringsOf(services["postgresql"]["command"]), ElementsAre("postgres", "-c", "max_connections=1000"));
  // The password stands inside a longer unquoted command here, which is why it is held to stricter
  // rules than values that fill a whole scalar.
  EXPECT_EQ(services["cache"]["command"].as<std::string>(), "redis-server --requirepass RdMhhmn7qe00zmgt");
  EXPECT_EQ(services["api"]["image"].as<std::string>(), "registry.example.test/nxt/api:2.5.17");

  for (const char* service : {"api", "workers"}) {
    const YAML::Node env = services[service]["environment"];
    // The api and the workers get the same number of variables, and the checks below apply to both
    // alike.
    EXPECT_EQ(env.size(), 36u);
    EXPECT_EQ(env["APP_DEBUG"].as<std::string>(), "false");
    // Without quotes, true and false would be YAML booleans, which the stack format does not
    // accept as environment values.
    EXPECT_TRUE(isQuoted(env["APP_DEBUG"]));
    EXPECT_EQ(env["DEMO_MODE"].as<std::string>(), "true");
    EXPECT_TRUE(isQuoted(env["DEMO_MODE"]));
    EXPECT_EQ(env["APP_URL"].as<std::string>(), "https://panel.example.test:443");
    EXPECT_TRUE(isQuoted(env["APP_URL"]));
    EXPECT_EQ(env["AMQP_PORT"].as<std::string>(), "5671");
    EXPECT_TRUE(isQuoted(env["AMQP_PORT"]));
    EXPECT_FALSE(isQuoted(env["DB_PORT"]));
    // The path within the container, where Docker mounts a secret under its name, and not the path
    // on the host that the secrets section gives.
    EXPECT_EQ(env["PASSPORT_PRIVATE_KEY"].as<std::string>(), "/run/secrets/passport_private_key");
  }
  const YAML::Node web = services["nginx"]["environment"];
  EXPECT_THAT(keysOf(web), ElementsAre("APP_NAME", "PROD_FULL_VERSION", "PROD_API_SCHEME", "PROD_API_HOST",
                                       "PROD_API_PORT", "PROD_ECHO_HOST", "PROD_ECHO_PORT", "PROD_VNC_PROXY_URL",
                                       "LETSENCRYPT_EMAIL", "LETSENCRYPT_DOMAIN", "LETSENCRYPT_SERVER_URL"));
  EXPECT_EQ(web["PROD_VNC_PROXY_URL"].as<std::string>(), "wss://panel.example.test:443/vnc?url=");
  EXPECT_TRUE(isQuoted(web["PROD_VNC_PROXY_URL"]));
  EXPECT_EQ(web["LETSENCRYPT_EMAIL"].as<std::string>(), "first.admin@example.test");
  EXPECT_FALSE(isQuoted(web["LETSENCRYPT_EMAIL"]));
  EXPECT_EQ(web["LETSENCRYPT_SERVER_URL"].as<std::string>(), "https://acme.example.test/directory");
}

TEST_F(StackTemplateTest, DryRunFileHasFiveServicesAndPublishesNoPort) {
  // Set to 3 so that the single replica expected below can be seen to ignore the configuration.
  conf_.Docker.StackServiceApiDeployReplicas = 3;
  // The generator takes the database directory from the values it is given, so the caller has to
  // switch the configuration to the dry-run directory before binding.
  conf_.Storage.PostgreSqlFiles = conf_.Storage.PostgreSqlDryRunFiles;
  const YAML::Node stack = renderDryRun(values());

  EXPECT_THAT(keysOf(stack), ElementsAre("version", "networks", "volumes", "secrets", "services"));
  EXPECT_THAT(keysOf(stack["volumes"]), ElementsAre("vol_certs", "vol_postgresql"));
  EXPECT_EQ(stack["volumes"]["vol_postgresql"]["driver_opts"]["device"].as<std::string>(),
            "/usr/local/mivra/dryrun/postgresql/12/data");
  const YAML::Node services = stack["services"];
  EXPECT_THAT(keysOf(services), ElementsAre("api", "postgresql", "influxdb", "cache", "rabbitmq"));
  // The search covers the whole file, so no service in it can claim a port of the host.
  EXPECT_FALSE(hasKeyAnywhere(stack, "ports"));
  EXPECT_EQ(services["api"]["deploy"]["replicas"].as<int>(), 1);
  EXPECT_EQ(services["api"]["deploy"]["update_config"]["delay"].as<std::string>(), "1s");
  EXPECT_THAT(stringsOf(services["api"]["depends_on"]), ElementsAre("postgresql"));
  // A missing key gives an undefined node, which converts to false; a key with an empty value
  // would count as present.
  EXPECT_FALSE(services["api"]["volumes"]);
  EXPECT_EQ(services["api"]["environment"].size(), 36u);
  EXPECT_FALSE(services["influxdb"]["volumes"]);
  EXPECT_FALSE(services["influxdb"]["depends_on"]);
  EXPECT_FALSE(services["cache"]["volumes"]);
  EXPECT_THAT(stringsOf(services["rabbitmq"]["volumes"]), ElementsAre("vol_certs:/etc/rabbitmq/certs"));

  // The main file of the same configuration follows the replica count.
  EXPECT_EQ(renderMain(values())["services"]["api"]["deploy"]["replicas"].as<int>(), 3);
}

TEST_F(StackTemplateTest, WithoutAdministratorsTheLetsEncryptAddressIsEmpty) {
  conf_.Admins.clear();
  const StackTemplateValues v = values();
  EXPECT_EQ(v.LETSENCRYPT_EMAIL, "");
  // An empty address is written with nothing after the colon, and YAML reads that as null and not
  // as an empty string.
  const YAML::Node email = renderMain(v)["services"]["nginx"]["environment"]["LETSENCRYPT_EMAIL"];
  EXPECT_TRUE(email.IsNull());
}

TEST_F(StackTemplateTest, QuotedValuesReadBackUnchangedWhateverTheyHold) {
  // Among them are a quote that would end the scalar, a line break that tries to add a key, and a
  // template action that must stay text and not be expanded a second time. None holds a dollar
  // sign, because that one is doubled on purpose and would not read back unchanged.
  const std::vector<std::string> hostile = {
      "it's",        "a' : b",         "x'\n      INJECTED: 'y",
      "' # comment", "{{ .APP_KEY }}", "p\xc3\xa4ss w\xc3\xb6rd: #1 \"q\" \\ [x] {y} & *z !t | >",
      "tab\tinside",
  };
  for (const std::string& password : hostile) {
    StackTemplateValues v = values();
    v.POSTGRESQL_PASSWORD = password;
    // The host is used both alone and inside the URL, so the same text is tried as a whole scalar
    // and as a part of one.
    v.APP_HOST = password;
    // Bound separately and left unchanged, to give the set of keys that a harmless rendering has.
    StackTemplateValues plain = values();
    const std::string path = dir_ / "stack.yml";
    auto generated = GenerateStackFile(path, v);
    if (password.find('\n') != std::string::npos) {
      ASSERT_FALSE(generated.has_value()) << "a line break is refused";
      // The error has to name the field, so that the setting can be found, without repeating the
      // value, which may be a password.
      EXPECT_THAT(generated.error().Message(), HasSubstr("APP_HOST"));
      EXPECT_THAT(generated.error().Message(), Not(HasSubstr("INJECTED")));
      continue;
    }
    ASSERT_TRUE(generated.has_value()) << generated.error().Message();
    const YAML::Node stack = YAML::LoadFile(path);
    const YAML::Node env = stack["services"]["api"]["environment"];
    EXPECT_EQ(env["DB_PASSWORD"].as<std::string>(), password);
    EXPECT_EQ(env["HOSTNAME"].as<std::string>(), password);
    EXPECT_EQ(env["APP_URL"].as<std::string>(), "https://" + password + ":443");
    EXPECT_EQ(stack["services"]["postgresql"]["environment"]["POSTGRES_PASSWORD"].as<std::string>(), password);
    // The same keys in the same order mean that no part of the value was read as a key of its own.
    // Rendering the plain values overwrites stack.yml, which does no harm as the first file has
    // already been parsed.
    EXPECT_EQ(keysOf(env), keysOf(renderMain(plain)["services"]["api"]["environment"])) << password;
  }
}

TEST_F(StackTemplateTest, DollarSignsAreDoubledAgainstVariableSubstitution) {
  StackTemplateValues v = values();
  v.AMQP_PASSWORD = "a$HOME${PATH}$$b";
  const YAML::Node env = renderMain(v)["services"]["rabbitmq"]["environment"];
  // All four dollar signs are doubled, so "$HOME" becomes "$$HOME" and "$$" becomes "$$$$". Docker
  // turns each pair back into one sign on deployment; a YAML parser does not, so the doubled form
  // is what is seen here.
  EXPECT_EQ(env["RABBITMQ_DEFAULT_PASS"].as<std::string>(), "a$$HOME$${PATH}$$$$b");
}

TEST_F(StackTemplateTest, WholeUnquotedValuesAreQuotedUnlessThePlainWordReadsBack) {
  // Pairs the field's name, as the error message gives it, with a way to set it and a way to find
  // it again in the parsed file.
  struct Case {
    const char* field;
    std::function<void(StackTemplateValues&, std::string)> set;
    std::function<YAML::Node(const YAML::Node&)> read;
  };
  const std::vector<Case> fields = {
      {"LETSENCRYPT_EMAIL", [](StackTemplateValues& v, std::string s) { v.LETSENCRYPT_EMAIL = std::move(s); },
       [](const YAML::Node& stack) { return stack["services"]["nginx"]["environment"]["LETSENCRYPT_EMAIL"]; }},
      {"PASSPORT_PRIVATE_KEY", [](StackTemplateValues& v, std::string s) { v.PASSPORT_PRIVATE_KEY = std::move(s); },
       [](const YAML::Node& stack) { return stack["secrets"]["passport_private_key"]["file"]; }},
  };
  // Written bare, "~" and "null" would mean null, "#x" would start a comment, "[x]" would be a
  // list and "a: b" would not stay one scalar.
  const std::vector<std::string> values_that_need_quotes = {"o'neil@example.com",
                                                            "ops&dev@example.com",
                                                            "pa ss",
                                                            "a: b",
                                                            "#x",
                                                            "x\"y",
                                                            "-x",
                                                            "@b",
                                                            "a\\b",
                                                            "a*b",
                                                            "~",
                                                            "a,b",
                                                            "a:b",
                                                            "tab\there",
                                                            "true",
                                                            "null",
                                                            "[x]"};
  for (const Case& c : fields) {
    for (const std::string& value : values_that_need_quotes) {
      StackTemplateValues v = values();
      c.set(v, value);
      const YAML::Node stack = renderMain(v);
      EXPECT_EQ(c.read(stack).as<std::string>(), value) << c.field;
      // Reading back the value alone would not show a stray key next to it, so the keys are
      // compared with those of a plain rendering too.
      EXPECT_EQ(keysOf(stack["services"]["nginx"]["environment"]),
                keysOf(renderMain(values())["services"]["nginx"]["environment"]))
          << c.field << " = " << value;
    }
    StackTemplateValues v = values();
    // Quoting is no way out for a line break: the generation fails, and the message names the
    // field but keeps the text to itself.
    c.set(v, "x\n    image: 'evil'");
    auto generated = GenerateStackFile(dir_ / "refused.yml", v);
    ASSERT_FALSE(generated.has_value()) << c.field << ": a line break is refused";
    EXPECT_THAT(generated.error().Message(), HasSubstr(c.field));
    EXPECT_THAT(generated.error().Message(), Not(HasSubstr("evil")));
  }

  // Plain words stay byte for byte.
  StackTemplateValues v = values();
  // Plus, underscore, at sign, dot and hyphen inside a word are no reason for quotes.
  v.LETSENCRYPT_EMAIL = "ops+mivra_1@mail.example-corp.test";
  v.PASSPORT_PRIVATE_KEY = "/srv/mivra-keys/passport_private.key";
  // A neighbour holding a quote must not change how the two plain values are written.
  v.LETSENCRYPT_DOMAIN = "it's";
  const std::string text = render(GenerateStackFile, v);
  // The indentation and the line's end are part of the expected text, so nothing may stand before
  // or after the value.
  EXPECT_THAT(text, HasSubstr("      LETSENCRYPT_EMAIL: ops+mivra_1@mail.example-corp.test\n"));
  EXPECT_THAT(text, HasSubstr("    file: /srv/mivra-keys/passport_private.key\n"));
  v.LETSENCRYPT_EMAIL = "o'neil@example.com";
  // Within single quotes YAML writes a quote as two, so o'neil becomes 'o''neil.
  EXPECT_THAT(render(GenerateStackFile, v), HasSubstr("      LETSENCRYPT_EMAIL: 'o''neil@example.com'\n"));
}

// The password is one word in the middle of a command, where quotes around the value alone are not
// an option. Such a value is refused instead: "pa ss", for example, would reach the server as two
// arguments.
TEST_F(StackTemplateTest, ValuesWithinAnUnquotedCommandMustBePlainWords) {
  const std::vector<std::string> refused = {"pa ss", "x\n    image: 'evil'",
                                            "a: b",  "#x",
                                            "x'y",   "x\"y",
                                            "$x",    "-x",
                                            "a;b",   "@b",
                                            "a\\b",  "a*b",
                                            "~",     "a,b",
                                            "a:b",   "a\tb"};
  const std::string path = dir_ / "refused.yml";
  for (const std::string& value : refused) {
    StackTemplateValues v = values();
    v.REDIS_PASSWORD = value;
    auto generated = GenerateStackFile(path, v);
    ASSERT_FALSE(generated.has_value()) << value;
    EXPECT_THAT(generated.error().Message(), HasSubstr("REDIS_PASSWORD"));
    EXPECT_THAT(generated.error().Message(), Not(HasSubstr(value)));
    // The path is never written by a successful call in this loop, so a file here would mean that
    // the output was opened before the values were checked.
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written";
  }

  StackTemplateValues v = values();
  // Shows the signs that are allowed besides letters and digits. The hyphen is accepted inside the
  // word, while "-x" above is refused for starting with it.
  v.REDIS_PASSWORD = "Ab3=xY/z.9+q_W-e";
  EXPECT_THAT(render(GenerateStackFile, v), HasSubstr("    command: redis-server --requirepass Ab3=xY/z.9+q_W-e\n"));
}

TEST(StackTemplateParseTest, AcceptsOnlyFieldSubstitution) {
  StackTemplateValues v;
  v.APP_HOST = "h";
  v.NGINX_PORT = 8080;
  v.DEMO_MODE = true;
  // Spaces around a field name do not matter, and a "}}" that closes nothing is ordinary text. The
  // number and the boolean are written as 8080 and true.
  auto parsed = StackTemplate::Parse("stack", "a: '{{.APP_HOST}}'\nb: {{  .NGINX_PORT  }} {{ .DEMO_MODE }} }} x\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  auto text = parsed->Execute(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "a: 'h'\nb: 8080 true }} x\n");

  const std::vector<std::pair<std::string, std::string>> failures = {
      {"a\nb: {{ .APP_HOST", "template: stack:2: unclosed action"},
      {"{{ .NOT_A_FIELD }}", "template: stack:1: unknown field \"NOT_A_FIELD\""},
      {"{{ .app_host }}", "template: stack:1: unknown field \"app_host\""},
      {"\n\n{{ range .Nodes }}", "template: stack:3: unsupported action \"range .Nodes\""},
      {"{{- .APP_HOST }}", "template: stack:1: unsupported action \"- .APP_HOST\""},
      {"{{ .APP_HOST.Name }}", "template: stack:1: unsupported action \".APP_HOST.Name\""},
      {"{{ }}", "template: stack:1: unsupported action \"\""},
  };
  for (const auto& [text_in, message] : failures) {
    auto failed = StackTemplate::Parse("stack", text_in);
    ASSERT_FALSE(failed.has_value()) << text_in;
    EXPECT_EQ(failed.error().Message(), message);
  }
}

TEST_F(StackTemplateTest, WritesWholeFilesWithPrivateModeAndKeepsAnExistingMode) {
  const std::string path = dir_ / "modes.yml";
  // Rendered through stack.yml, this is the text that the second write to modes.yml has to
  // reproduce.
  const std::string second = render(GenerateDryRunStackFile, values());
  ::umask(022);
  StackTemplateValues longer = values();
  // Makes the first file far longer than the second, so that a rewrite which did not shorten the
  // file would leave a visible tail.
  longer.APP_KEY = std::string(5000, 'k');
  ASSERT_TRUE(GenerateStackFile(path, longer).has_value());
  // Under the umask set above, a file created with the usual 0666 would end up as 0644, so 0600
  // shows that the mode is chosen deliberately.
  EXPECT_EQ(modeOf(path), 0600u) << "a new stack file is readable by its owner only";

  // Differs from the mode of a new file, so that keeping the mode can be told from creating the
  // file again.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(GenerateDryRunStackFile(path, values()).has_value());
  EXPECT_EQ(modeOf(path), 0640u) << "an existing file keeps its mode";
  EXPECT_EQ(testing::ReadFile(path), second) << "only the second rendering remains";

  // A rendering that fails leaves the file as it was.
  ASSERT_TRUE(GenerateStackFile(path, values()).has_value());
  const std::string before = testing::ReadFile(path);
  StackTemplateValues bad = values();
  // The space makes the value unfit for the command line, so this rendering fails while a good
  // file is already in place.
  bad.REDIS_PASSWORD = "two words";
  EXPECT_FALSE(GenerateStackFile(path, bad).has_value());
  EXPECT_EQ(testing::ReadFile(path), before);
  // Covers the successful writes and the refused one together: neither may leave a file with a
  // leading dot behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with('.')) << "temporary file left: " << entry.path();
  }

  // The parent directory is not created on the way; the caller gets the system's error instead.
  auto missing = GenerateStackFile(dir_ / "missing/stack.yml", values());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace mivra::docker
