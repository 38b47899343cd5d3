// The Ceph cluster's hosts, devices, OSDs, waits and configuration text, over scripted ceph answers.
#include "cluster/ceph_orch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/cluster/fake_runner.h"

namespace mivra::cluster {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These lines are the keys under which the fake finds its answers, so a change in an option or its
// order has to be made here as well.
constexpr std::string_view kStatusLine = "ceph -f json -s";
constexpr std::string_view kHostsLine = "ceph orch host ls -f json";
constexpr std::string_view kDevicesLine = "ceph orch device ls -f json --refresh";

// A node known by its address, host name and disks, as the storage procedures use it.
Node node(std::string ip, std::string hostname, std::vector<std::string> disks = {}) {
  return Node{std::move(ip), std::move(hostname), std::move(disks), nullptr};
}

// A status answer with this fsid and health.
Answer status(std::string_view fsid, std::string_view health) {
  // The list of file system daemons is empty, which suffices for tests that look only at the fsid
  // or the health.
  return {R"({"fsid":")" + std::string(fsid) + R"(","health":{"status":")" + std::string(health) +
          R"(","checks":{}},"fsmap":{"by_rank":[]}})"};
}

// A storage host over the fake with waits that poll at once.
class CephOrchTest : public ::testing::Test {
 protected:
  CephOrchTest() {
    host_.runner = &runner_;
    // The polling intervals are one millisecond, and the inventory limit of 50 ms bounds the wait
    // for a host that never appears.
    host_.waits = {.inventory_interval = std::chrono::milliseconds(1),
                   .inventory_limit = std::chrono::milliseconds(50),
                   .devices_interval = std::chrono::milliseconds(1),
                   .status_interval = std::chrono::milliseconds(1),
                   .unmount_interval = std::chrono::milliseconds(1),
                   .mount_interval = std::chrono::milliseconds(1)};
  }

  testing::FakeRunner runner_;
  StorageHost host_;
};

TEST_F(CephOrchTest, HostAddAddsUnknownNodesOnceAndRefusesMismatchedPairs) {
  struct Case {
    Node node;
    std::string error;  // empty: success
    bool added;
  };
  // The fake cluster knows one host, a at 10.0.0.1. The first node matches neither value and is
  // added, the second matches both and is left alone. The last two match only the name or only the
  // address, which is refused, because adding them would give one host two identities.
  const Case cases[] = {
      {node("10.0.0.2", "b"), "", true},
      {node("10.0.0.1", "a"), "", false},
      {node("10.0.0.9", "a"),
       R"(CEPH already has a host with the same hostname "a" but different addr "10.0.0.1", please change hostname of )"
       "the node or remove host from CEPH",
       false},
      {node("10.0.0.1", "c"),
       R"(CEPH already has a host with the same addr "10.0.0.1" but different hostname "a", please change hostname of )"
       "the node or remove host from CEPH",
       false},
  };
  for (const Case& c : cases) {
    // A new runner for each case makes the count below cover that case alone.
    testing::FakeRunner runner;
    runner.On(std::string(kHostsLine), {{R"([{"hostname":"a","addr":"10.0.0.1","labels":[],"status":""}])"}});
    host_.runner = &runner;
    auto added = cephHostAdd({c.node}, host_);
    EXPECT_EQ(added ? "" : added.error().Message(), c.error) << c.node.IP;
    const std::string add_line = "ceph orch host add " + c.node.Hostname + " " + c.node.IP;
    // Counting the add command, instead of comparing all lines, leaves room for other commands and
    // still proves that a known or refused node was not added.
    EXPECT_EQ(std::ranges::count(runner.Lines(), add_line), c.added ? 1 : 0) << c.node.IP;
  }
}

TEST(CephCheckHostDevices, NamesEveryDiskThatCannotBeUsed) {
  // One disk is usable, one is rejected with reasons, and one is unavailable without any reason;
  // /dev/sdz in the cases below is not listed at all.
  const std::vector<device> devices = {
      {.available = true, .path = "/dev/sdb", .rejected_reasons = {}, .lvs = {}},
      {.available = false, .path = "/dev/sdc", .rejected_reasons = {"locked", "Has a FileSystem"}, .lvs = {}},
      {.available = false, .path = "/dev/sdd", .rejected_reasons = {}, .lvs = {}},
  };
  struct Case {
    std::vector<std::string> disks;
    std::string error;
  };
  // Problems are collected over all requested disks and reported together, and usable ones are not
  // mentioned. /dev/sdd has no reasons to show, so it gets the same text as the unlisted /dev/sdz.
  const Case cases[] = {
      {{"/dev/sdb"}, ""},
      {{"/dev/sdz"},
       "failed to check devices [/dev/sdz]: [device /dev/sdz is not available: check ceph orch device ls --wide "
       "--refresh]"},
      {{"/dev/sdb", "/dev/sdc"},
       "failed to check devices [/dev/sdb /dev/sdc]: [device /dev/sdc can't be used: "
       "[locked Has a FileSystem]]"},
      {{"/dev/sdd", "/dev/sdz"},
       "failed to check devices [/dev/sdd /dev/sdz]: [device /dev/sdd is not available: check ceph orch device ls "
       "--wide --refresh device /dev/sdz is not available: check ceph orch device ls --wide --refresh]"},
  };
  for (const Case& c : cases) {
    auto checked = cephCheckHostDevices(devices, c.disks);
    EXPECT_EQ(checked ? "" : checked.error().Message(), c.error);
  }
}

TEST_F(CephOrchTest, AddOSDReadsTheAddCommandsOutcome) {
  const std::string add_line = "ceph orch daemon add osd h:/dev/sdb";
  struct Case {
    Answer zap;
    Answer add;
    std::string error;
  };
  // Neither the status nor the text is enough alone. "already created" counts as success despite
  // status 22, while "Created no osd(s)" is a failure despite status 0, even though it too
  // contains the words "already created". The last case fails in the zap.
  const Case cases[] = {
      {{}, {"Created osd(s) 0 on host 'h'"}, ""},
      {{}, {"Error EINVAL: osd.0 already created", 22}, ""},
      {{}, {"Created no osd(s) on host h; already created?"}, R"(OSD "h:/dev/sdb" was not created)"},
      {{}, {"Error EINVAL: device busy", 22}, R"(failed to add osd "h:/dev/sdb" "Error EINVAL: device busy": )"},
      {{"zap failed", 1}, {}, "zap failed"},
  };
  for (const Case& c : cases) {
    testing::FakeRunner runner;
    // The zap wipes the disk, so it has to precede the add; both answers are scripted because one
    // call issues both commands.
    runner.On("ceph orch device zap h /dev/sdb --force", {c.zap});
    runner.On(add_line, {c.add});
    host_.runner = &runner;
    auto added = cephAddOSD("h", "/dev/sdb", host_);
    if (c.error.empty()) {
      EXPECT_TRUE(added) << added.error().Message();
    } else {
      ASSERT_FALSE(added);
      EXPECT_THAT(added.error().Message(), HasSubstr(c.error));
    }
    // After a failed zap the add must not be tried at all.
    EXPECT_EQ(std::ranges::count(runner.Lines(), add_line), c.zap.status == 0 ? 1 : 0);
  }
}

TEST_F(CephOrchTest, AvailableDevicesLeaveOutThisClustersOSDsAndUnlistedDisks) {
  // The fsid in this answer tells the cluster's own volumes from those of another cluster.
  runner_.On(std::string(kStatusLine), {status("fsid-1", "HEALTH_OK")});
  // /dev/sdb carries only volumes of fsid-1 and is in use by this cluster, so it is left out.
  // /dev/sdc also carries one of fsid-old, and that keeps it in the result although it is reported
  // as unavailable. /dev/sde has no lvs field, which the parser has to accept.
  runner_.On(std::string(kDevicesLine), {{R"([{"addr":"10.0.0.1","name":"a","devices":[
      {"available":false,"path":"/dev/sdb","rejected_reasons":["LVM detected"],"lvs":[{"cluster_fsid":"fsid-1"}]},
      {"available":false,"path":"/dev/sdc","lvs":[{"cluster_fsid":"fsid-1"},{"cluster_fsid":"fsid-old"}]},
      {"available":true,"path":"/dev/sdd","lvs":[]},
      {"available":true,"path":"/dev/sde"}]}])"}});
  // The node asks for /dev/sdz, which the cluster does not report, and does not ask for /dev/sde.
  // Both drop out, which leaves /dev/sdc and /dev/sdd.
  auto available =
      cephDevicesGetAvailable({node("10.0.0.1", "a", {"/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sdz"})}, host_);
  ASSERT_TRUE(available) << available.error().Message();
  EXPECT_EQ(*available, (std::map<std::string, std::vector<std::string>>{{"a", {"/dev/sdc", "/dev/sdd"}}}));
}

TEST_F(CephOrchTest, InitClusterBootstrapsOnlyWhenNoClusterAnswers) {
  // A status that can be read is proof of a running cluster, so this one command is all that may
  // run; a bootstrap here would act on a live cluster.
  runner_.On(std::string(kStatusLine), {status("fsid-1", "HEALTH_OK")});
  ASSERT_TRUE(cephInitCluster("10.0.0.1", host_));
  EXPECT_THAT(runner_.Lines(), ElementsAre(kStatusLine));

  testing::FakeRunner fresh;
  // Once the status query fails, what remains of an earlier cluster is removed before the
  // bootstrap creates a new one.
  fresh.On(std::string(kStatusLine), {{"Error initializing cluster client", 1}});
  host_.runner = &fresh;
  ASSERT_TRUE(cephInitCluster("10.0.0.1", host_));
  EXPECT_THAT(fresh.Lines(), ElementsAre(kStatusLine, "cephadm rm-cluster --fsid * --force",
                                         "cephadm bootstrap --skip-monitoring-stack --skip-dashboard "
                                         "--allow-overwrite --mon-ip 10.0.0.1"));
}

TEST_F(CephOrchTest, OSDAddWaitsForDisksAddsTheUsableOnesAndWaitsForHealth) {
  // The first inventory has the host but no disks yet, so the procedure must ask again instead of
  // concluding that there is nothing to add. The second answer brings /dev/sdb.
  runner_.On(std::string(kDevicesLine),
             {{R"([{"addr":"10.0.0.1","name":"a","devices":[]}])"},
              {R"([{"addr":"10.0.0.1","name":"a","devices":[{"available":true,"path":"/dev/sdb","lvs":[]}]}])"}});
  // The two warnings have to be read past before HEALTH_OK ends the wait. A warning must not
  // prevent the disk from being added either.
  runner_.On(std::string(kStatusLine),
             {status("fsid-1", "HEALTH_WARN"), status("fsid-1", "HEALTH_WARN"), status("fsid-1", "HEALTH_OK")});
  ASSERT_TRUE(cephOSDAdd({node("10.0.0.1", "a", {"/dev/sdb"})}, host_));
  std::vector<std::string> ceph_changes;
  // How often the inventory and the status are polled is not part of the contract, so only the
  // commands that change the cluster are compared, in their order.
  for (const std::string& line : runner_.Lines()) {
    if (line.starts_with("ceph orch device zap") || line.starts_with("ceph orch daemon")) ceph_changes.push_back(line);
  }
  EXPECT_THAT(ceph_changes,
              ElementsAre("ceph orch device zap a /dev/sdb --force", "ceph orch daemon add osd a:/dev/sdb"));
  // The status query comes last, which shows that the health wait follows the add.
  EXPECT_EQ(runner_.Lines().back(), kStatusLine);
}

TEST_F(CephOrchTest, WaitsGiveUpNamingWhatTheyLastSaw) {
  runner_.On(std::string(kDevicesLine), {{R"([{"addr":"10.0.0.1","name":"a","devices":[]}])"}});
  // The first query fails and later ones report a warning, so the wait has to survive a failed
  // query and name the last health it did see.
  runner_.On(std::string(kStatusLine), {{"", 1}, status("fsid-1", "HEALTH_WARN")});
  // A limit of zero gives up without waiting further for host b, which the scripted inventory does
  // not contain.
  host_.waits.inventory_limit = std::chrono::milliseconds(0);

  auto devices = cephGetDevices("b", host_);
  ASSERT_FALSE(devices);
  // The x delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(devices.error().Message(), R"x(failed to wait device list for "b" in ["a (10.0.0.1)"])x");

  auto healthy = cephWaitStatus(std::chrono::milliseconds(20), "HEALTH_OK", host_);
  ASSERT_FALSE(healthy);
  // Limits are printed in Go's duration style: 20ms here, and 0s for the zero limit below.
  EXPECT_EQ(healthy.error().Message(), R"(failed to wait ceph status "HEALTH_OK" in 20ms current: HEALTH_WARN)");

  // The scripted status lists no file system daemons, so the awaited state cannot be found.
  auto active = cephWaitFsStatus(std::chrono::milliseconds(0), "abcdefgh", "up:active", host_);
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().Message(), R"(failed to wait ceph file system "abcdefgh" status "up:active" in 0s)");
}

TEST_F(CephOrchTest, FsCreateCreatesAMissingFileSystemAndWaitsForItsDaemon) {
  runner_.On("ceph fs volume ls", {{R"([{"name":"other"}])"}});
  // In the first answer the active daemon belongs to "other", while the one of abcdefgh is still
  // being created. The wait must therefore match by file system name and poll once more, until the
  // second answer shows its own daemon active.
  runner_.On(std::string(kStatusLine), {{R"({"fsid":"f","health":{"status":"HEALTH_OK"},"fsmap":{"by_rank":[
                  {"filesystem_id":1,"rank":0,"name":"other.a.xyz","status":"up:active"},
                  {"filesystem_id":2,"rank":0,"name":"abcdefgh.b.xyz","status":"up:creating"}]}})"},
                                        {R"({"fsid":"f","health":{"status":"HEALTH_OK"},"fsmap":{"by_rank":[
                  {"filesystem_id":2,"rank":0,"name":"abcdefgh.b.xyz","status":"up:active"}]}})"}});
  ASSERT_TRUE(cephWaitFsCreate(std::chrono::seconds(60), "abcdefgh", host_));
  EXPECT_THAT(runner_.Lines(),
              ElementsAre("ceph fs volume ls", "ceph fs volume create abcdefgh *", kStatusLine, kStatusLine));

  testing::FakeRunner existing;
  existing.On("ceph fs volume ls", {{R"([{"name":"abcdefgh"}])"}});
  // This status has no fsid or health, and the daemon name has two parts instead of three; neither
  // may stop the daemon from being recognised.
  existing.On(std::string(kStatusLine), {{R"({"fsmap":{"by_rank":[{"name":"abcdefgh.b","status":"up:active"}]}})"}});
  host_.runner = &existing;
  ASSERT_TRUE(cephWaitFsCreate(std::chrono::seconds(60), "abcdefgh", host_));
  // The file system is already listed, so no create command is issued, but its daemon is still
  // checked.
  EXPECT_THAT(existing.Lines(), ElementsAre("ceph fs volume ls", kStatusLine));
}

TEST(CephGenerateConf, NamesBothMessengersOfEveryMonitor) {
  auto one = cephGenerateConf("8f2e-11", {"10.0.0.2"});
  ASSERT_TRUE(one);
  // Each monitor is listed twice, since Ceph's newer v2 protocol uses port 3300 and the older v1
  // protocol port 6789.
  EXPECT_EQ(*one, "[global]\n        fsid = 8f2e-11\n        mon_host = [v2:10.0.0.2:3300/0,v1:10.0.0.2:6789/0]\n");
  auto two = cephGenerateConf("f", {"10.0.0.1", "10.0.0.2"});
  ASSERT_TRUE(two);
  // The addresses of both monitors share one pair of brackets, in the order given, with v2 before
  // v1 for each.
  EXPECT_THAT(*two, HasSubstr("mon_host = [v2:10.0.0.1:3300/0,v1:10.0.0.1:6789/0,v2:10.0.0.2:3300/0,"
                              "v1:10.0.0.2:6789/0]\n"));
}

}  // namespace
}  // namespace mivra::cluster
