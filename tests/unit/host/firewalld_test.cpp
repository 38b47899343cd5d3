/*
 * Checks which firewall-cmd lines each firewalld operation issues, when it issues none, and which
 * exit statuses it accepts as success. An operation first passes a gate: the command file must
 * exist and the unit firewalld.service must be in state "active". The fixture replaces the unit
 * query and the name lookup with functions of its own, while shims record the commands and return
 * chosen outputs and exit statuses. The list from operations() drives both the test of the command
 * lines and the test of the closed gate. Recorded lines accumulate within a test, so the loops
 * compare only those added since the last step.
 */
#include "host/firewalld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/missing_peer.h"
#include "support/shims.h"
#include "support/test_log.h"

namespace mivra::host::firewalld {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Operation = std::function<core::Result<void>(core::CommandRunner&, const core::Context&, const FirewalldHost&)>;

class FirewalldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(testing::ShimsMissing());
    testing::ClearTestLog();
    root_ = fs::path(testing::TestLogDirectory()).parent_path() / "firewalld";
    fs::create_directories(root_);
    host_.command_path = (root_ / "firewall-cmd").string();
    // An empty file is enough, as its existence alone marks firewalld as installed; the commands
    // themselves are answered by the shims.
    std::ofstream(host_.command_path);
    // The function captures the fixture and reads active_state_ when called, so a test can change
    // the state after SetUp.
    host_.unit_status = [this](const core::Context&, std::string_view name) -> core::Result<UnitStatus> {
      asked_ = std::string(name);
      // No value stands for a unit the service manager cannot report on, which is an error and not
      // the same as an inactive unit.
      if (!active_state_) return std::unexpected(core::Errorf("systemd unit %s not found", name));
      UnitStatus status;
      status.Name = name;
      status.ActiveState = *active_state_;
      return status;
    };
    host_.lookup_host = [](const std::string& name) -> core::Result<std::vector<std::string>> {
      if (name == "db.example") return std::vector<std::string>{"192.0.2.7", "2001:db8::7"};
      return std::unexpected(core::Errorf("lookup %s: no such host", name));
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every public operation with typical arguments.
  static std::vector<std::pair<std::string, Operation>> operations() {
    // The order matters: the test of the command lines pairs these entries with its expected rows
    // by index, so a new operation needs a row at the same place there.
    return {
        {"Reload", [](auto& r, auto& c, auto& h) { return Reload(r, c, h); }},
        {"AddZone", [](auto& r, auto& c, auto& h) { return AddZone(r, c, "ceph", h); }},
        {"AddPortToZone", [](auto& r, auto& c, auto& h) { return AddPortToZone(r, c, "ceph", {"6789"}, h); }},
        {"AddPublicPort", [](auto& r, auto& c, auto& h) { return AddPublicPort(r, c, {"2222"}, h); }},
        {"AddSourceToZone", [](auto& r, auto& c, auto& h) { return AddSourceToZone(r, c, "ceph", {"10.0.0.5"}, h); }},
        {"AddService",
         [](auto& r, auto& c, auto& h) {
           return AddService(r, c, {"amqp", "https"}, h);
         }},
        {"RemoveService", [](auto& r, auto& c, auto& h) { return RemoveService(r, c, {"amqp"}, h); }},
        {"AddTrustedInterface", [](auto& r, auto& c, auto& h) { return AddTrustedInterface(r, c, {"eth1"}, h); }},
    };
  }

  testing::Shims shims_;
  core::LocalRunner runner_;
  core::Context background_ = core::Context::Background();
  fs::path root_;
  FirewalldHost host_;
  std::optional<std::string> active_state_ = "active";
  std::string asked_;
};

TEST_F(FirewalldTest, CommandLinesOfEachOperation) {
  // Additions change the running firewall first and the permanent settings second, while
  // RemoveService does the permanent step first. A port without a protocol is opened for both tcp
  // and udp, and a plain IPv4 address becomes a /32 source. AddZone looks at the zone list first;
  // the shim has no output set, so ceph counts as new and a reload follows.
  const std::vector<std::vector<std::string>> expected = {
      {"firewall-cmd --reload"},
      {"firewall-cmd --get-zones", "firewall-cmd --permanent --new-zone=ceph", "firewall-cmd --reload"},
      {"firewall-cmd --zone=ceph --add-port=6789/tcp --add-port=6789/udp",
       "firewall-cmd --permanent --zone=ceph --add-port=6789/tcp --add-port=6789/udp"},
      {"firewall-cmd --zone=public --add-port=2222/tcp --add-port=2222/udp",
       "firewall-cmd --permanent --zone=public --add-port=2222/tcp --add-port=2222/udp"},
      {"firewall-cmd --zone=ceph --add-source=10.0.0.5/32",
       "firewall-cmd --permanent --zone=ceph --add-source=10.0.0.5/32"},
      {"firewall-cmd --add-service=amqp --add-service=https",
       "firewall-cmd --permanent --add-service=amqp --add-service=https"},
      {"firewall-cmd --permanent --remove-service=amqp", "firewall-cmd --remove-service=amqp"},
      {"firewall-cmd --zone=trusted --add-interface=eth1",
       "firewall-cmd --zone=trusted --add-interface=eth1 --permanent"},
  };
  const auto cases = operations();
  std::size_t seen = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    ASSERT_TRUE(cases[i].second(runner_, background_, host_).has_value());
    const auto lines = shims_.Lines();
    // Lines before seen belong to earlier operations, so only the tail is compared with this row.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()),
                ElementsAreArray(expected[i]));
    seen = lines.size();
  }
  EXPECT_EQ(asked_, "firewalld.service");
}

TEST_F(FirewalldTest, EveryOperationIsANoOpWithoutARunningFirewalld) {
  struct Gate {
    std::string name;
    bool installed;
    std::optional<std::string> active_state;
  };
  // Each entry closes the gate in one way. The first keeps the state "active", so the missing file
  // alone has to stop the commands; "activating" shows that a unit still starting does not count
  // as running.
  for (const Gate& gate : {Gate{"not installed", false, "active"}, Gate{"inactive", true, "inactive"},
                           Gate{"activating", true, "activating"}, Gate{"state unknown", true, std::nullopt}}) {
    SCOPED_TRACE(gate.name);
    if (!gate.installed) fs::remove(host_.command_path);
    active_state_ = gate.active_state;
    for (const auto& [name, operation] : operations()) {
      EXPECT_TRUE(operation(runner_, background_, host_).has_value()) << name;
    }
    // IsInstalled depends on the file and not on the unit, so it stays true for the three gates
    // with an idle or unknown unit.
    EXPECT_EQ(IsInstalled(host_), gate.installed);
    // The file is put back so that the next gate starts from an installed firewalld.
    std::ofstream(host_.command_path);
  }
  EXPECT_THAT(shims_.Lines(), IsEmpty());
  // The unknown state is logged instead of being returned, which is why the operations above could
  // still succeed.
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("failed to check \"firewalld.service\" is active"));
}

TEST_F(FirewalldTest, IsActiveAsksTheServiceManager) {
  EXPECT_TRUE(IsActive(background_, host_).value());
  // A known state other than "active" gives false without an error; the missing state further down
  // gives an error that wraps the one from the query.
  active_state_ = "failed";
  EXPECT_FALSE(IsActive(background_, host_).value());
  active_state_.reset();
  EXPECT_EQ(IsActive(background_, host_).error().Message(),
            "failed get systemd unit \"firewalld.service\" status: systemd unit firewalld.service not found");
}

TEST_F(FirewalldTest, DefaultGateAsksTheManagerSocketAndStaysClosedWhenItCannotBeReached) {
  ::setenv("MIVRA_SYSTEMD_ADDRESS", ("unix:path=" + (root_ / "no-manager.sock").string()).c_str(), 1);
  FirewalldHost real;
  // Only the path is set, so the default unit query stays in use and goes to the socket address
  // from the environment, where nothing listens.
  real.command_path = host_.command_path;
  auto active = IsActive(background_, real);
  EXPECT_TRUE(Reload(runner_, background_, real).has_value());
  ::unsetenv("MIVRA_SYSTEMD_ADDRESS");
  // The variable is unset before this point because a failing ASSERT leaves the test at once and
  // would let the address leak into later tests.
  ASSERT_FALSE(active.has_value());
  EXPECT_THAT(active.error().Message(), StartsWith("failed get systemd unit \"firewalld.service\" status: "));
  EXPECT_THAT(shims_.Lines(), IsEmpty());
}

TEST_F(FirewalldTest, FailuresAreReturnedUnchanged) {
  shims_.SetOutput("firewall-cmd", "Error: INVALID_SERVICE: nosuch\n");
  shims_.SetExits("firewall-cmd", {101});
  auto added = AddService(runner_, background_, {"nosuch"}, host_);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(
      added.error().Message(),
      "failed to execute \"firewall-cmd --add-service=nosuch\" [Error: INVALID_SERVICE: nosuch]: exit status 101");
  // The first failure ends the operation, so the permanent form of the command is not tried.
  EXPECT_THAT(shims_.Lines(), ElementsAre("firewall-cmd --add-service=nosuch"));
}

TEST_F(FirewalldTest, AddZoneOfAListedZoneOnlyLooks) {
  // The zone list is one line of names parted by spaces. As ceph is among them, neither the
  // creation nor the reload follows.
  shims_.SetOutput("firewall-cmd", "block ceph public trusted\n");
  ASSERT_TRUE(AddZone(runner_, background_, "ceph", host_).has_value());
  EXPECT_THAT(shims_.Lines(), ElementsAre("firewall-cmd --get-zones"));
}

TEST_F(FirewalldTest, ExitStatusesThatMeanTheChangeIsAlreadyThere) {
  struct Case {
    std::string name;
    std::string zones;       // what --get-zones prints
    std::vector<int> exits;  // exit statuses of the calls in turn
    Operation operation;
    int status;  // exit status of the returned error; 0 for success
    std::vector<std::string> lines;
  };
  // Status 26 from creating a zone counts as success and the reload still runs, whereas status 1
  // is returned and skips it. The list holds cephfs but not ceph, so names must match whole; a
  // search for part of the text would wrongly find the zone. For a source, status 18 is accepted
  // from both the running and the permanent command.
  const Case cases[] = {
      {"new zone whose name is taken",
       "block cephfs public\n",
       {0, 26, 0},
       [](auto& r, auto& c, auto& h) { return AddZone(r, c, "ceph", h); },
       0,
       {"firewall-cmd --get-zones", "firewall-cmd --permanent --new-zone=ceph", "firewall-cmd --reload"}},
      {"new zone failing otherwise",
       "block cephfs public\n",
       {0, 1},
       [](auto& r, auto& c, auto& h) { return AddZone(r, c, "ceph", h); },
       1,
       {"firewall-cmd --get-zones", "firewall-cmd --permanent --new-zone=ceph"}},
      {"source bound to the zone already",
       "",
       {18, 18},
       [](auto& r, auto& c, auto& h) { return AddSourceToZone(r, c, "ceph", {"10.0.0.5"}, h); },
       0,
       {"firewall-cmd --zone=ceph --add-source=10.0.0.5/32",
        "firewall-cmd --permanent --zone=ceph --add-source=10.0.0.5/32"}},
      {"source failing otherwise",
       "",
       {1},
       [](auto& r, auto& c, auto& h) { return AddSourceToZone(r, c, "ceph", {"10.0.0.5"}, h); },
       1,
       {"firewall-cmd --zone=ceph --add-source=10.0.0.5/32"}},
      {"interface bound elsewhere stops the list",
       "",
       {18},
       [](auto& r, auto& c, auto& h) {
         // Status 18 on the running change ends the whole call with success, so there is no
         // permanent step for docker_gwbridge and eth1 is not tried.
         return AddTrustedInterface(r, c, {"docker_gwbridge", "eth1"}, h);
       },
       0,
       {"firewall-cmd --zone=trusted --add-interface=docker_gwbridge"}},
      {"permanent binding of an interface already there",
       "",
       {0, 18, 0, 0},
       [](auto& r, auto& c, auto& h) {
         // Here 18 answers the permanent step of a, and that does not end the list: b still gets
         // both of its commands.
         return AddTrustedInterface(r, c, {"a", "b"}, h);
       },
       0,
       {"firewall-cmd --zone=trusted --add-interface=a", "firewall-cmd --zone=trusted --add-interface=a --permanent",
        "firewall-cmd --zone=trusted --add-interface=b", "firewall-cmd --zone=trusted --add-interface=b --permanent"}},
      {"interface failing otherwise",
       "",
       {1},
       [](auto& r, auto& c, auto& h) {
         // Any status the code does not accept, here 1, is returned at once, so d is left
         // untouched.
         return AddTrustedInterface(r, c, {"c", "d"}, h);
       },
       1,
       {"firewall-cmd --zone=trusted --add-interface=c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Output and exit statuses are set anew for each case, so nothing carries over from the one
    // before.
    shims_.SetOutput("firewall-cmd", c.zones);
    shims_.SetExits("firewall-cmd", c.exits);
    const std::size_t before = shims_.Lines().size();
    const auto result = c.operation(runner_, background_, host_);
    // Success maps to 0 and an error without an exit status to -1, a value no case expects, so
    // such an error fails the comparison.
    EXPECT_EQ(result.has_value() ? 0 : result.error().ExitStatus().value_or(-1), c.status);
    const auto lines = shims_.Lines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                ElementsAreArray(c.lines));
  }
}

TEST_F(FirewalldTest, AddSourceToZoneResolvesNamesAndToleratesZoneConflicts) {
  // Both statuses go to the two commands for 192.0.2.7. The other addresses must still be added,
  // which sets sources apart from interfaces, where 18 on the running change ends the list.
  shims_.SetExits("firewall-cmd", {18, 18});
  ASSERT_TRUE(AddSourceToZone(runner_, background_, "ceph", {"db.example", "::1"}, host_).has_value());
  // One name gives a pair of commands for each of its addresses, and the prefix follows the
  // family: /32 for IPv4, /128 for IPv6.
  EXPECT_THAT(shims_.Lines(), ElementsAre("firewall-cmd --zone=ceph --add-source=192.0.2.7/32",
                                          "firewall-cmd --permanent --zone=ceph --add-source=192.0.2.7/32",
                                          "firewall-cmd --zone=ceph --add-source=2001:db8::7/128",
                                          "firewall-cmd --permanent --zone=ceph --add-source=2001:db8::7/128",
                                          "firewall-cmd --zone=ceph --add-source=::1/128",
                                          "firewall-cmd --permanent --zone=ceph --add-source=::1/128"));
}

TEST_F(FirewalldTest, AddSourceToZoneStopsBeforeAnyChangeWhenANameDoesNotResolve) {
  // The valid address comes first on purpose: with no command recorded, all the sources must be
  // resolved before the first one is applied.
  auto added = AddSourceToZone(runner_, background_, "ceph", {"10.0.0.5", "nosuch.example"}, host_);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Message(), "lookup nosuch.example: no such host");
  EXPECT_THAT(shims_.Lines(), IsEmpty());
}

TEST_F(FirewalldTest, LookupHostReadsTheSystemResolver) {
  auto addresses = LookupHost("localhost");
  ASSERT_TRUE(addresses.has_value()) << addresses.error().Message();
  EXPECT_THAT(*addresses, Contains("127.0.0.1"));
}

}  // namespace
}  // namespace mivra::host::firewalld
