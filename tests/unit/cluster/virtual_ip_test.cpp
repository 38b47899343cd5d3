// The virtual IP: its IPVS commands, the configuration it records and its boot unit.
#include "cluster/virtual_ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scratch_dir.h"
#include "unit/cluster/fake_runner.h"

namespace mivra::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A configuration saved in a scratch directory and a host whose unit directory is there too.
class VirtualIPTest : public ::testing::Test {
 protected:
  // The host loads its configuration from the file on each call, so a change to config_ has no
  // effect until it is saved. The lambda captures this, which ties host_ to the life of the
  // fixture.
  VirtualIPTest() {
    config_ = config::GetDefaults();
    config_.App.ConfigFile = scratch_ / "config.yml";
    config_.Cluster.VirtualIP = "10.0.0.100";
    config_.Cluster.RealIP = "10.0.0.2";
    std::filesystem::create_directory(scratch_ / "units");
    host_.runner = &runner_;
    host_.unit_directory = scratch_ / "units";
    host_.load_config = [this] { return config::ReadConfig(config_.App.ConfigFile); };
  }

  // Saving happens here and not in the constructor because a fatal assertion returns from its
  // function, which GoogleTest does not allow in constructors.
  void SetUp() override { ASSERT_TRUE(config::SaveConfig(config_.App.ConfigFile, config_)); }

  testing::ScratchDir scratch_;
  config::Config config_;
  testing::FakeRunner runner_;
  VirtualIPHost host_;
};

TEST_F(VirtualIPTest, SetRebuildsTheTableForBothPortsEveryTime) {
  // Order matters: the table is cleared first, so entries from an earlier run cannot clash, and
  // for each port the service (-A) must exist before a real server (-a) can be added to it.
  const std::vector<std::string> expected = {
      "ip addr add 10.0.0.100 dev lo",       "ipvsadm -C",
      "ipvsadm -A -t 10.0.0.100:443 -s rr",  "ipvsadm -a -t 10.0.0.100:443 -r 10.0.0.2 -m",
      "ipvsadm -A -t 10.0.0.100:5671 -s rr", "ipvsadm -a -t 10.0.0.100:5671 -r 10.0.0.2 -m"};
  ASSERT_TRUE(virtualIPSet(host_));
  EXPECT_EQ(runner_.Lines(), expected);

  testing::FakeRunner again;
  // An address that is already present makes ip exit with 2. That counts as done, so all six
  // commands still run.
  again.On("ip addr add 10.0.0.100 dev lo", {{"RTNETLINK answers: File exists", 2}});
  // host_ now points at a local object, so it must not be used after this test body.
  host_.runner = &again;
  ASSERT_TRUE(virtualIPSet(host_));
  EXPECT_EQ(again.Lines(), expected);
}

TEST_F(VirtualIPTest, SetStopsAtTheFirstFailureNamingTheAddress) {
  runner_.On("ip addr add 10.0.0.100 dev lo", {{"Cannot find device \"lo\"", 1}});
  auto set = virtualIPSet(host_);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().Message(), ::testing::StartsWith(R"(failed to set virtual IP "10.0.0.100": failed "ip)"));
  // Only the ip command ran. The existing table was not cleared, because clearing comes after the
  // address is in place.
  EXPECT_EQ(runner_.Lines().size(), 1U);
}

TEST_F(VirtualIPTest, SetWithoutAVirtualIPRunsNothing) {
  // A host without a virtual IP is a normal state, so the call succeeds and does nothing.
  config_.Cluster.VirtualIP.clear();
  ASSERT_TRUE(config::SaveConfig(config_.App.ConfigFile, config_));
  ASSERT_TRUE(virtualIPSet(host_));
  EXPECT_THAT(runner_.Lines(), IsEmpty());
}

TEST_F(VirtualIPTest, ConfigureRecordsBothAddressesAndEnablesTheUnit) {
  // Both addresses differ from those the fixture saved, so finding them in the file proves that
  // they were written.
  ASSERT_TRUE(virtualIPConfigure("10.0.0.200", "10.0.0.3", host_));
  auto saved = config::ReadConfig(config_.App.ConfigFile);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Cluster.VirtualIP, "10.0.0.200");
  EXPECT_EQ(saved->Cluster.RealIP, "10.0.0.3");
  EXPECT_EQ(testing::ReadFile(scratch_ / "units/mivra-cluster.service"),
            virtualIPGetUnitContent("/usr/local/mivra/bin/installer cluster -virtual-ip-set", "/var/log/mivra"));
  // Configuring only enables the unit for the next boot; it runs neither ip nor ipvsadm itself.
  EXPECT_THAT(runner_.Lines(), ElementsAre("systemctl enable mivra-cluster.service"));
}

TEST_F(VirtualIPTest, ConfigureRefusesMissingAddressesAndChangesNothing) {
  // The raw text is kept, so even a rewrite with equal values but another layout would be noticed.
  const std::string before = testing::ReadFile(config_.App.ConfigFile);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "10.0.0.3", "virtual IP is empty or was not specified"},
      {"10.0.0.100", "", "real IP is empty or was not specified"},
  };
  for (const auto& [virtual_ip, real_ip, message] : cases) {
    auto configured = virtualIPConfigure(virtual_ip, real_ip, host_);
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().Message(), message);
  }
  EXPECT_EQ(testing::ReadFile(config_.App.ConfigFile), before);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "units/mivra-cluster.service"));
  EXPECT_THAT(runner_.Lines(), IsEmpty());
}

TEST(VirtualIPGetUnitContent, RunsTheSetFlagAfterPreparingTheLogDirectory) {
  // systemd runs ExecStartPre commands before ExecStart wherever they stand in the section, and in
  // their listed order, so the directory exists before chmod touches it and before the installer
  // starts.
  EXPECT_EQ(virtualIPGetUnitContent("/usr/local/mivra/bin/installer cluster -virtual-ip-set", "/var/log/mivra"),
            "[Unit]\nDescription=MIVRA cluster service\nAfter=network.target\nRequires=network.target\n\n"
            "[Service]\nUser=root\nGroup=root\nExecStart=/usr/local/mivra/bin/installer cluster -virtual-ip-set\n"
            "ExecStartPre=/bin/mkdir -p /var/log/mivra\nExecStartPre=/bin/chmod 640 /var/log/mivra\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
}

}  // namespace
}  // namespace mivra::cluster
