#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provision/post_config.h"
#include "support/fake_control_plane.h"

namespace mivra::provision {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using ::testing::ElementsAre;
using testing::FakeControlPlane;
using ::testing::HasSubstr;
using testing::HostScript;
using testing::PhaseEnd;
using Json = nlohmann::ordered_json;

class RunTest : public ::testing::Test {
 protected:
  // A file that logs in to the fake, with waits short enough for tests.
  PostConfig config() {
    PostConfig config;
    config.URL = fake_.Url();
    config.Email = FakeControlPlane::kEmail;
    config.Password = FakeControlPlane::kPassword;
    config.CertificateFile = fake_.CertificateFile();
    config.Waits = {10ms, 2s, 2s};
    return config;
  }

  // A compute resource of `host` that passes validation.
  static ComputeResource resource(const std::string& host) {
    return {.Name = "cr-" + host, .Host = host, .Type = "lpass", .Password = "pw"};
  }

  // Validates and runs; the run's error text, or "" on success.
  static std::string run(PostConfig& post_config, const core::Context& context = core::Context::Background()) {
    if (auto valid = post_config.Validate(); !valid) return "invalid: " + valid.error().Message();
    auto result = post_config.Run(context);
    return result ? "" : result.error().Message();
  }

  std::size_t count(const std::string& method, const std::string& path) {
    return fake_.Bodies(method, path).size() + countWithoutBody(method, path);
  }
  std::size_t countWithoutBody(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& request : fake_.Requests())
      n += request.method == method && request.path == path && request.body.empty();
    return n;
  }

  FakeControlPlane fake_;
};

TEST_F(RunTest, ProvisionsEverythingAndASecondRunAddsOnlyComputeResources) {
  const std::int64_t existing = fake_.AddUser("old@example.com");
  PostConfig post_config = config();
  post_config.Users = {
      {.Password = "pw1",
       .Email = "new@example.com",
       .Status = "active",
       .LanguageId = 1,
       .Roles = {"ADMIN", "CLIENT"}},
      {.Email = "old@example.com", .Status = "locked", .Roles = {"RESELLER"}},
  };
  post_config.Plans = {{.Name = "small",
                        .Params = {10, 1024, 1},
                        .StorageType = "fb",
                        .ImageFormat = "qcow2",
                        .IsVisible = true,
                        .Limits = {{true, 1000}, {true, 50}},
                        .TokenPerHour = 0.5}};
  const IPBlock block{.Name = "net1",
                      .Type = "IPv4",
                      .Gateway = "10.0.0.254",
                      .Netmask = "255.255.255.0",
                      .Ns1 = "1.1.1.1",
                      .Ns2 = "8.8.8.8",
                      .From = "10.0.0.10",
                      .To = "10.0.0.20"};
  post_config.ComputeResources = {resource("10.0.0.1"), resource("10.0.0.2")};
  post_config.ComputeResources[0].IpBlocks = {block};
  post_config.ComputeResources[0].Storage = {{.Path = "/var/lib/vz", .Type = "fb"},
                                             {.Path = "/dev/vg0", .Type = "thinlvm", .ThinPool = "pool0"}};
  post_config.ComputeResources[1].IpBlocks = {block};
  const PostConfig second_run = post_config;

  ASSERT_EQ(run(post_config), "");

  EXPECT_THAT(fake_.Bodies("POST", "users"),
              ElementsAre(Json::parse(
                  R"({"password":"pw1","email":"new@example.com","status":"active","language_id":1,"roles":[1,2]})")));
  EXPECT_THAT(fake_.Bodies("PUT", "users/" + std::to_string(existing)),
              ElementsAre(Json::parse(R"({"status":"locked","roles":[3]})")));
  const auto plans = fake_.Bodies("POST", "plans");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0]["limits"], Json::parse(R"({"total_bytes":{"is_enabled":true,"limit":1000},
                                                "total_iops":{"is_enabled":true,"limit":50}})"));
  EXPECT_EQ(plans[0]["tokens_per_hour"], 0.5);
  EXPECT_EQ(plans[0]["is_visible"], true);

  ASSERT_EQ(fake_.Records("ip_blocks").size(), 1u);
  const Json block_id = fake_.Records("ip_blocks")[0]["id"];
  const auto resources = fake_.Bodies("POST", "compute_resources");
  ASSERT_EQ(resources.size(), 2u);
  for (const Json& body : resources) {
    EXPECT_EQ(body["login"], "root");
    EXPECT_EQ(body["port"], 22);
    EXPECT_EQ(body["agent_port"], 8080);
    EXPECT_EQ(body["ip_blocks"], Json::array({block_id}));
    EXPECT_EQ(body["locations"], Json::array({1}));
  }
  const auto created = fake_.Records("compute_resources");
  EXPECT_EQ(post_config.ComputeResources[0].DBId, created[0]["id"]);
  EXPECT_EQ(post_config.ComputeResources[1].DBId, created[1]["id"]);
  for (const auto& resource : post_config.ComputeResources) {
    const std::string id = std::to_string(resource.DBId);
    EXPECT_THAT(fake_.Bodies("POST", "compute_resources/" + id + "/setup_network"),
                ElementsAre(Json{{"id", "net-" + id}}));
  }
  // The first resource's own storage was replaced by the configured ones; the second kept its own.
  std::vector<Json> storages;
  for (Json storage : fake_.Records("storages")) {
    storage.erase("id");
    storages.push_back(storage);
  }
  const Json first = post_config.ComputeResources[0].DBId;
  const Json second = post_config.ComputeResources[1].DBId;
  EXPECT_THAT(storages,
              ElementsAre(Json{{"compute_resource_id", second}, {"path", "/var/lib/mivra/default"}, {"type_id", 1}},
                          Json{{"type_id", 1},
                               {"path", "/var/lib/vz"},
                               {"is_available_for_balancing", true},
                               {"compute_resource_id", first}},
                          Json{{"type_id", 3},
                               {"path", "/dev/vg0"},
                               {"thin_pool", "pool0"},
                               {"is_available_for_balancing", true},
                               {"compute_resource_id", first}}));

  PostConfig again = second_run;
  ASSERT_EQ(run(again), "");
  EXPECT_EQ(fake_.Bodies("POST", "users").size(), 1u) << "the user made by the first run is updated";
  EXPECT_EQ(fake_.Records("users").size(), 2u);
  EXPECT_EQ(fake_.Records("plans").size(), 1u);
  EXPECT_EQ(fake_.Records("ip_blocks").size(), 1u);
  EXPECT_EQ(fake_.Records("compute_resources").size(), 4u);
  EXPECT_NE(again.ComputeResources[0].DBId, post_config.ComputeResources[0].DBId);
}

TEST_F(RunTest, LoginFailures) {
  PostConfig no_url = config();
  no_url.URL.clear();
  EXPECT_EQ(run(no_url), "failed to login: url or email or password is empty");

  PostConfig bad_url = config();
  bad_url.URL = "https://cp.example.com:x8/api/v1";
  EXPECT_EQ(run(bad_url), R"(failed to login: failed to parse url: parse "https://cp.example.com:x8/api/v1/": )"
                          R"(invalid port ":x8" after host)");

  PostConfig wrong_password = config();
  wrong_password.Password = "wrong";
  EXPECT_EQ(run(wrong_password), "failed to login: failed to login to \"" + fake_.Url() +
                                     "/\": HTTP POST auth/login returns 401 status code: Invalid credentials.");
}

TEST_F(RunTest, StepFailuresAreWrappedOncePerLevel) {
  struct Case {
    std::string name;
    std::function<void(PostConfig&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"unknown role",
       [](PostConfig& c) { c.Users = {{.Email = "u@example.com", .Status = "active", .Roles = {"NOPE"}}}; },
       R"(failed to add users: failed to add user "u@example.com": failed to get role "NOPE": failed to get role by )"
       R"(name "NOPE": role not found)"},
      {"user listing",
       [this](PostConfig& c) {
         c.Users = {{.Email = "u@example.com", .Status = "active", .Roles = {"ADMIN"}}};
         fake_.Inject("GET", "users", {{500, "down"}});
       },
       R"(failed to add users: failed to add user "u@example.com": failed to get users: HTTP 500: down)"},
      {"plan creation",
       [this](PostConfig& c) {
         c.Plans = {{.Name = "p", .Params = {1, 1, 1}, .StorageType = "fb", .ImageFormat = "raw"}};
         fake_.Inject("POST", "plans", {{422, R"({"message":"taken"})"}});
       },
       R"(failed to add plans: failed to add plan "p": HTTP 422: {"message":"taken"})"},
      {"ip block listing",
       [this](PostConfig& c) {
         c.ComputeResources = {resource("10.0.0.1")};
         c.ComputeResources[0].IpBlocks = {{.Name = "b",
                                            .Type = "IPv6",
                                            .Gateway = "g",
                                            .Ns1 = "n",
                                            .Ns2 = "n",
                                            .Range = "2001:db8::/64",
                                            .Subnet = 64}};
         fake_.Inject("GET", "ip_blocks", {{403, "no"}});
       },
       R"(failed to add compute resources: failed to add compute resource "10.0.0.1": failed to add ip block "b": )"
       R"(failed to get ip blocks: HTTP GET ip_blocks returns 403 status code: no)"},
      {"compute resource creation",
       [this](PostConfig& c) {
         c.ComputeResources = {resource("10.0.0.1")};
         fake_.Inject("POST", "compute_resources", {{200, R"({"data":{}})"}});
       },
       R"(failed to add compute resources: failed to add compute resource "10.0.0.1": HTTP POST compute_resources )"
       R"(returns 200 status code: )"},
  };
  for (const Case& c : cases) {
    PostConfig post_config = config();
    c.setup(post_config);
    EXPECT_EQ(run(post_config), c.error) << c.name;
  }
}

TEST_F(RunTest, AFailedAgentInstallationListsTheFailedSteps) {
  fake_.Script("10.0.0.1", {.agent = PhaseEnd::Fails});
  PostConfig post_config = config();
  post_config.ComputeResources = {resource("10.0.0.1")};
  EXPECT_EQ(run(post_config), R"(failed to add compute resources: failed to wait adding compute resources: failed )"
                              R"(to add compute resource "10.0.0.1":  Install agent: apt failed )");
}

TEST_F(RunTest, AnAgentThatNeverComesUpEndsTheWaitAtItsLimit) {
  fake_.Script("10.0.0.1", {.agent = PhaseEnd::NeverEnds});
  PostConfig post_config = config();
  post_config.Waits.AgentLimit = 300ms;
  post_config.ComputeResources = {resource("10.0.0.1"), resource("10.0.0.2")};
  EXPECT_EQ(run(post_config),
            "failed to add compute resources: failed to wait adding compute resources: failed to wait adding compute "
            "resources");
  for (const auto& request : fake_.Requests()) EXPECT_THAT(request.path, ::testing::Not(HasSubstr("setup_network")));
}

TEST_F(RunTest, NetworkSetUpFailures) {
  PostConfig failing = config();
  failing.Waits.NetworkLimit = 1h;  // a failed status ends the wait at once
  failing.ComputeResources = {resource("10.0.0.1")};
  fake_.Script("10.0.0.1", {.network = PhaseEnd::Fails});
  const std::string error = run(failing, core::Context::Background().WithTimeout(30s));
  const std::string id = std::to_string(failing.ComputeResources[0].DBId);
  EXPECT_EQ(error,
            "failed to add compute resources: failed to configure compute resource networks: failed to wait "
            "configuring network for compute resource \"10.0.0.1\": [{1 " +
                id + " Connect done  100} {2 " + id + " Install agent error apt failed 40}]");

  PostConfig stuck = config();
  stuck.Waits.NetworkLimit = 300ms;
  stuck.ComputeResources = {resource("10.0.0.2")};
  fake_.Script("10.0.0.2", {.network = PhaseEnd::NeverEnds});
  EXPECT_EQ(run(stuck),
            "failed to add compute resources: failed to configure compute resource networks: failed to "
            "wait configuring network for compute resources \"10.0.0.2\"");

  PostConfig no_networks = config();
  no_networks.ComputeResources = {resource("10.0.0.3")};
  fake_.Script("10.0.0.3", {.no_networks = true});
  EXPECT_EQ(run(no_networks),
            "failed to add compute resources: failed to configure compute resource networks: "
            "compute resource \"10.0.0.3\" networks list is empty");
}

TEST_F(RunTest, StorageFailures) {
  PostConfig deleting = config();
  deleting.ComputeResources = {resource("10.0.0.1")};
  deleting.ComputeResources[0].Storage = {{.Path = "/a", .Type = "fb"}};
  fake_.Inject("DELETE", "storages/*", {{500, "locked"}});
  const std::string error = run(deleting);
  ASSERT_EQ(fake_.Records("storages").size(), 1u);
  EXPECT_EQ(error, "failed to add compute resources: failed to delete storage id \"" +
                       fake_.Records("storages")[0]["id"].dump() +
                       "\" path \"/var/lib/mivra/default\" on compute resource \"10.0.0.1\": HTTP 500: locked");

  PostConfig creating = config();
  creating.ComputeResources = {resource("10.0.0.2")};
  creating.ComputeResources[0].Storage = {{.Path = "/a", .Type = "fb"},
                                          {.Path = "/b", .Type = "thinlvm", .ThinPool = "pool"},
                                          {.Path = "/c", .Type = "lvm"}};
  fake_.Inject("POST", "compute_resources/*/storages", {{422, "bad path"}, {400, "bad pool"}});
  const std::string creating_error = run(creating);
  EXPECT_EQ(
      creating_error,
      "failed to add compute resources: failed to add storage to compute resource \"10.0.0.2\": [failed to add "
      "storage type \"fb\" type id 1  path \"/a\": HTTP 422: bad path failed to add storage type \"thinlvm\" type "
      "id 3 to thinpool \"pool\" path \"/b\": HTTP POST compute_resources/" +
          std::to_string(creating.ComputeResources[0].DBId) + "/storages returns 400 status code: bad pool]");
  const auto storages = fake_.Records("storages");
  ASSERT_EQ(storages.size(), 2u) << "the storage after the failed ones is still created";
  EXPECT_EQ(storages.back()["path"], "/c");
}

}  // namespace
}  // namespace mivra::provision
