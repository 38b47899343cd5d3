/*
 * Covers the path of a post-install configuration from YAML text to a checked PostConfig:
 * ReadPostInstallConfig parses the file into nested structs, then Validate checks them and fills
 * in defaults. Error messages are mostly compared in full, so wording, order and zero-based
 * indices are all part of what is tested. Validation cases start from values that pass and break
 * chosen fields, which keeps unrelated problems out of the expected text.
 */
#include "provision/post_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra::provision {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The sample sets an unknown top-level key, which must not make the read fail, and uses both block
// and flow style YAML.
TEST(ReadPostInstallConfigTest, ReadsEveryKeyAndIgnoresOthers) {
  const testing::ScratchDir dir;
  testing::WriteFile(dir / "post.yml", R"(
apply: true
url: https://cp.example.com/api/v1
email: admin@example.com
password: secret
unknown: ignored
users:
  - email: u@example.com
    password: pw
    status: active
    language_id: 2
    roles: [ADMIN, CLIENT]
plans:
  - id: 9
    name: small
    params: {disk: 10, ram: 1024, vcpu: 1}
    storage_type: fb
    image_format: qcow2
    is_default: true
    is_snapshots_enabled: true
    is_visible: true
    limits:
      total_bytes: {is_enabled: true, limit: 100}
      total_iops: {is_enabled: false, limit: 5}
    token_per_hour: 0.25
    token_per_month: 180
compute_resources:
  - name: cr
    host: 10.0.0.1
    login: admin
    port: 2222
    type: lkey
    key: KEY
    agent_port: 9090
    ip_blocks:
      - {name: b4, type: IPv4, gateway: 10.0.0.254, netmask: 255.255.255.0, ns_1: 1.1.1.1, ns_2: 8.8.8.8, from: 10.0.0.10, to: 10.0.0.20}
      - {name: b6, type: IPv6, gateway: "fe80::1", ns_1: "::1", ns_2: "::2", range: "2001:db8::/64", subnet: 64}
    storage:
      - {path: /dev/vg, type: thinlvm, thin_pool: pool}
)");
  auto read = ReadPostInstallConfig(dir / "post.yml");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // Not const, because the Validate call at the end writes defaults into the configuration.
  PostConfig& config = *read;
  EXPECT_TRUE(config.Apply);
  EXPECT_EQ(config.URL, "https://cp.example.com/api/v1");
  EXPECT_EQ(config.Email, "admin@example.com");
  EXPECT_EQ(config.Password, "secret");
  ASSERT_EQ(config.Users.size(), 1u);
  EXPECT_EQ(config.Users[0].LanguageId, 2);
  EXPECT_THAT(config.Users[0].Roles, ElementsAre("ADMIN", "CLIENT"));
  ASSERT_EQ(config.Plans.size(), 1u);
  const Plan& plan = config.Plans[0];
  EXPECT_EQ(plan.Id, 9);
  EXPECT_EQ(plan.Params.Ram, 1024);
  EXPECT_TRUE(plan.IsDefault && plan.IsSnapshotsEnabled && plan.IsVisible);
  EXPECT_TRUE(plan.Limits.TotalBytes.IsEnabled);
  EXPECT_EQ(plan.Limits.TotalIops.Limit, 5);
  // 0.25 has an exact binary representation, so comparing with plain equality is sound.
  EXPECT_EQ(plan.TokenPerHour, 0.25);
  EXPECT_EQ(plan.TokenPerMonth, 180);
  ASSERT_EQ(config.ComputeResources.size(), 1u);
  const ComputeResource& resource = config.ComputeResources[0];
  EXPECT_EQ(resource.Login, "admin");
  EXPECT_EQ(resource.Port, 2222);
  EXPECT_EQ(resource.AgentPort, 9090);
  EXPECT_EQ(resource.Key, "KEY");
  // The two blocks use different fields: the IPv4 one has netmask, from and to, the IPv6 one range
  // and subnet. The sequence order of the file is kept.
  ASSERT_EQ(resource.IpBlocks.size(), 2u);
  EXPECT_EQ(resource.IpBlocks[0].Ns2, "8.8.8.8");
  EXPECT_EQ(resource.IpBlocks[0].To, "10.0.0.20");
  EXPECT_EQ(resource.IpBlocks[1].Range, "2001:db8::/64");
  EXPECT_EQ(resource.IpBlocks[1].Subnet, 64);
  ASSERT_EQ(resource.Storage.size(), 1u);
  EXPECT_EQ(resource.Storage[0].ThinPool, "pool");
  // The sample also meets the rules of validation: its lkey resource has a key and its thinlvm
  // storage names a thin pool.
  EXPECT_TRUE(config.Validate().has_value());
}

TEST(ReadPostInstallConfigTest, Failures) {
  const testing::ScratchDir dir;
  auto missing = ReadPostInstallConfig(dir / "none.yml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "none.yml") + ": no such file or directory");

  testing::WriteFile(dir / "empty.yml", "");
  auto empty = ReadPostInstallConfig(dir / "empty.yml");
  ASSERT_FALSE(empty.has_value());
  // An empty file is an error of its own, not a configuration with nothing in it.
  EXPECT_EQ(empty.error().Message(), "EOF");

  // The first three texts are well-formed YAML of the wrong shape: a word for a number, a map for
  // a list, and a list at the top level. The last is a syntax error. All four must give an error
  // with a line position, and only that common prefix is compared.
  for (const char* text : {"users: [{email: a, language_id: two}]", "plans: {name: x}", "- a\n- b\n", "url: [\n"}) {
    testing::WriteFile(dir / "bad.yml", text);
    auto bad = ReadPostInstallConfig(dir / "bad.yml");
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_THAT(bad.error().Message(), StartsWith("yaml-cpp: error at line ")) << text;
  }

  // Neither a directory nor an endless device is handed to the YAML reader.
  auto directory = ReadPostInstallConfig(dir.Path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "read " + dir.Path() + ": is a directory");
  // The limit is 4 * 1024 * 1024 = 4194304 bytes. The device reports no useful size in advance, so
  // the limit has to apply to the bytes actually read.
  auto endless = ReadPostInstallConfig("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().Message(), "read /dev/zero: more than 4194304 bytes");
}

// A compute resource that passes validation.
ComputeResource validResource() { return {.Name = "cr", .Host = "10.0.0.1", .Type = "lpass", .Password = "pw"}; }

TEST(ValidateTest, ReportsEveryProblemOfTheFirstFailingSection) {
  // Has every field an IPv4 block needs. Placeholder letters are enough, because validation does
  // not check that they are addresses.
  const IPBlock v4{
      .Name = "b", .Type = "IPv4", .Gateway = "g", .Netmask = "m", .Ns1 = "n", .Ns2 = "n", .From = "f", .To = "t"};
  // No password is given, and validation does not ask for one.
  const User user{.Email = "u@example.com", .Status = "active", .Roles = {"ADMIN"}};
  const Plan plan{.Name = "p", .Params = {1, 1, 1}, .StorageType = "fb", .ImageFormat = "qcow2"};
  struct Case {
    std::string name;
    PostConfig config;
    std::string error;
  };
  // Sections are checked in the order users, plans, compute resources, and an empty section
  // passes. Leaving the earlier ones empty therefore lets a case reach the one it is about.
  auto with = [](std::vector<User> users, std::vector<Plan> plans, std::vector<ComputeResource> resources) {
    PostConfig config;
    config.Users = std::move(users);
    config.Plans = std::move(plans);
    config.ComputeResources = std::move(resources);
    return config;
  };
  // Applies `change` to a fresh valid resource, so the expected error lists only what the change
  // broke.
  auto resource = [](auto change) {
    ComputeResource changed = validResource();
    change(changed);
    return changed;
  };
  // Problems within the failing section are all gathered, but later sections are not looked at.
  // The second case has an empty plan and the third an empty resource, and neither appears in its
  // message. Index 1 in those messages shows that the valid entry at index 0 adds nothing.
  Case cases[] = {
      {"empty status", with({{.Email = "a@b.c", .Roles = {"CLIENT"}}}, {}, {}),
       R"(failed to validate users: [user 0 field "status" value "" is not supported, supported values are: map[active:{} locked:{} suspended:{}]])"},
      {"every user problem, and plans not looked at", with({user, {.Status = "gone"}}, {Plan{}}, {}),
       R"(failed to validate users: [user 1 field "email" is empty user 1 field "status" value "gone" is not supported, )"
       R"(supported values are: map[active:{} locked:{} suspended:{}] user 1 field "roles" is empty, supported values )"
       R"(are: ADMIN, CLIENT or name of any other role])"},
      {"every plan problem", with({user}, {plan, Plan{}}, {ComputeResource{}}),
       R"(failed to validate plans: [plan 1 empty field "name" plan 1 empty field "storage_type" plan 1 empty field )"
       R"("image_format" plan 1 empty param field "disk" plan 1 empty param field "vcpu" plan 1 empty param field "ram"])"},
      {"lpass without password", with({}, {}, {resource([](ComputeResource& r) { r.Password.clear(); })}),
       R"(failed to validate compute resources: [compute resource 0 empty field "password"])"},
      {"lkey without key", with({}, {}, {validResource(), resource([](ComputeResource& r) { r.Type = "lkey"; })}),
       R"(failed to validate compute resources: [compute resource 1 empty field "key"])"},
      {"empty resource", with({}, {}, {ComputeResource{}}),
       R"(failed to validate compute resources: [compute resource 0 empty field "name" compute resource 0 empty field )"
       R"("host" compute resource 0 empty field "type" compute resource 0 field "type" value "" is not supported, )"
       R"(supported values are: map[lkey:for login and private key lpass:for login and password]])"},
      {"IPv6 block without subnet",
       with({}, {}, {resource([](ComputeResource& r) {
              // Subnet is the only field missing for this type. Netmask, from and to are unset as
              // well, but they are required of IPv4 blocks only.
              r.IpBlocks = {{.Name = "b", .Type = "IPv6", .Gateway = "g", .Ns1 = "n", .Ns2 = "n", .Range = "r"}};
            })}),
       R"(failed to validate compute resources: [compute resource 0 ip block 0: ip block isn't valid: field "subnet" is empty])"},
      {"empty IPv4 block and unknown type", with({}, {}, {resource([&v4](ComputeResource& r) {
                                                   // Block 0 is valid and stays out of the message.
                                                   // Block 1 lacks the four common fields and the three
                                                   // IPv4 ones. Block 2 lacks the common four, and its
                                                   // unknown type is reported in place of any
                                                   // type-specific fields.
                                                   r.IpBlocks = {v4, {.Type = "IPv4"}, {.Type = "IPv5"}};
                                                 })}),
       R"(failed to validate compute resources: [compute resource 0 ip block 1: ip block isn't valid: field "name" is )"
       R"(empty, field "gateway" is empty, field "ns1" is empty, field "ns2" is empty, field "netmask" is empty, field )"
       R"("from" is empty, field "to" is empty compute resource 0 ip block 2: ip block isn't valid: field "name" is )"
       R"(empty, field "gateway" is empty, field "ns1" is empty, field "ns2" is empty, field "type" value "IPv5" is not )"
       R"(supported, supported values are: map[IPv4:for IPv4 blocks IPv6:for IPv6 blocks]])"},
      {"storages", with({}, {}, {resource([](ComputeResource& r) {
                          // One problem each for the first three: an unsupported type, thinlvm
                          // without a pool, and a missing path. The fourth is complete and adds
                          // nothing, which shows that a pool name satisfies thinlvm.
                          r.Storage = {{.Path = "/a", .Type = "zfs"},
                                       {.Path = "/b", .Type = "thinlvm"},
                                       {.Type = "lvm"},
                                       {.Path = "/c", .Type = "thinlvm", .ThinPool = "pool"}};
                        })}),
       R"(failed to validate compute resources: [compute resource 0 storage 0: type "zfs" is not supported, supported )"
       R"(types: map[fb:1 lvm:2 thinlvm:3] compute resource 0 storage 1: type "thinlvm", but field "thin_pool" is )"
       R"(empty compute resource 0 storage 2: field "path" is empty])"},
  };
  // Taken by non-const reference, since Validate may modify the configuration it checks.
  for (Case& c : cases) {
    auto validated = c.config.Validate();
    ASSERT_FALSE(validated.has_value()) << c.name;
    EXPECT_EQ(validated.error().Message(), c.error) << c.name;
  }
}

// Validate changes the resources in place: the first, with login and ports left unset, receives
// root, 22 and 8080, while the second keeps the values it was given.
TEST(ValidateTest, FillsComputeResourceDefaults) {
  PostConfig config;
  config.ComputeResources = {validResource(), validResource()};
  config.ComputeResources[1].Login = "admin";
  config.ComputeResources[1].Port = 2222;
  config.ComputeResources[1].AgentPort = 9090;
  ASSERT_TRUE(config.Validate().has_value());
  EXPECT_EQ(config.ComputeResources[0].Login, "root");
  EXPECT_EQ(config.ComputeResources[0].Port, 22);
  EXPECT_EQ(config.ComputeResources[0].AgentPort, 8080);
  EXPECT_EQ(config.ComputeResources[1].Login, "admin");
  EXPECT_EQ(config.ComputeResources[1].Port, 2222);
  EXPECT_EQ(config.ComputeResources[1].AgentPort, 9090);
}

// The path is already there in a newly constructed PostConfig, before anything is read or
// validated.
TEST(PostConfigTest, TrustsTheInstallationsCertificateByDefault) {
  EXPECT_EQ(PostConfig().CertificateFile, "/usr/local/mivra/certs/cert.crt");
}

}  // namespace
}  // namespace mivra::provision
