// The host pre-checks over facts fed through files, recording shims and real sockets.
#include "install/pre_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/disk_space.h"
#include "support/missing_peer.h"
#include "support/mount_namespace.h"
#include "support/test_log.h"
#include "unit/install/fed_host.h"

namespace mivra::install {
namespace {

using ::testing::ElementsAre;

// The cases fill in %q through core::Sprintf, which puts the detected type in quotes, so for xen
// the text reads: virtualized by "xen" which is not supported.
constexpr std::string_view kUnsupportedVirtualization =
    "supported virtualizations are map[kvm:true microsoft:true none:true oracle:true parallels:true qemu:true "
    "vmware:true], but \"systemd-detect-virt\" detects that this server virtualized by %q which is not supported";

// Each row names one check, changes what it needs on a fresh host and gives the exact error text.
// The host's default facts pass, as the "root" row shows by arranging nothing, so a row states
// only what differs from a good host.
TEST(PreChecksTest, EachCheckJudgesTheFactsItIsFed) {
  using Check = PreCheckResult (*)(const PreCheckHost&);
  struct Case {
    std::string name;
    // A plain function pointer lets one table hold rows for different checks, as long as they
    // share this signature.
    Check check;
    std::function<void(FedHost&)> arrange;
    std::string error;  // empty: the check passes
  };
  // The returned lambda runs long after this call has ended, so it holds its own copies of id and
  // version.
  const auto os = [](std::string id, std::string version) {
    return [id, version](FedHost& host) { host.SetOs(id, version); };
  };
  // The dmidecode shim gets its output even when product_status is not zero. That is what gives
  // the "xen, dmidecode failing" row its meaning: "HVM domU" is printed, yet the check must not
  // accept it from a failed command.
  const auto virt = [](std::string type, std::string product = "", int product_status = 0) {
    return [=](FedHost& host) {
      host.shims.SetOutput("systemd-detect-virt", type + "\n");
      host.shims.SetOutput("dmidecode", product + "\n");
      host.shims.SetExits("dmidecode", {product_status});
    };
  };
  // Several rows sit right at a limit. Memory of 3145728 kB is 3145728 * 1024 = 3221225472 bytes,
  // equal to the minimum, and still fails, while 3145729 kB passes. Ubuntu 18.10 lies between two
  // supported versions and is refused. For xen the product name decides: "HVM domU" passes and "PV
  // domU" does not.
  const Case cases[] = {
      {"root", CheckIsRoot, [](FedHost&) {}, ""},
      {"real uid not root though effective is", CheckIsRoot, [](FedHost& host) { host.SetUid("1000", "0"); },
       "the installer was executed under a non-root user"},
      {"ubuntu 18.04", CheckOsSupported, os("ubuntu", "18.04"), ""},
      {"ubuntu 20.04", CheckOsSupported, os("ubuntu", "20.04"), ""},
      {"debian 10", CheckOsSupported, os("debian", "10"), ""},
      {"centos 7", CheckOsSupported, os("centos", "7"), ""},
      {"centos 8", CheckOsSupported, os("centos", "8"), ""},
      {"almalinux 8.5", CheckOsSupported, os("almalinux", "8.5"), ""},
      {"ubuntu 22.04", CheckOsSupported, os("ubuntu", "22.04"),
       R"(the current OS version is not supported: "ubuntu" "22.04")"},
      {"ubuntu 18.10", CheckOsSupported, os("ubuntu", "18.10"),
       R"(the current OS version is not supported: "ubuntu" "18.10")"},
      {"debian 11", CheckOsSupported, os("debian", "11"), R"(the current OS version is not supported: "debian" "11")"},
      {"centos 6", CheckOsSupported, os("centos", "6"), R"(the current OS version is not supported: "centos" "6")"},
      {"rocky", CheckOsSupported, os("rocky", "8.5"), R"(the current OS version is not supported: "rocky" "8.5")"},
      {"ovh kernel", CheckKernelSupported,
       [](FedHost& host) { host.shims.SetOutput("uname", "4.19.0-ovh-xxxx-std-ipv6-64\n\n"); },
       "the OS kernel from the OVH service provider has been detected \"4.19.0-ovh-xxxx-std-ipv6-64\". This kernel is "
       "not supported at the moment. Please change the kernel to the original one or re-setup the server with the "
       "original kernel using the OVH template"},
      {"uname missing", CheckKernelSupported,
       [](FedHost& host) {
         // The shim prints a kernel name that would be refused, then exits with 127, the shell's
         // status for a command it cannot find. The row passes only if the check ignores the
         // output of a failed uname; with harmless output it would prove nothing.
         host.shims.SetOutput("uname", "4.19.0-ovh-xxxx\n");
         host.shims.SetExits("uname", {127});
       },
       ""},
      {"installed", CheckAlreadyInstalled, [](FedHost& host) { testing::WriteFile(host.scratch / "config.yml", ""); },
       "MIVRA is already installed at /usr/local/mivra"},
      {"kvm", CheckVirtualizationSupported, virt("kvm"), ""},
      {"xen hvm", CheckVirtualizationSupported, virt("xen", "HVM domU"), ""},
      {"xen pv", CheckVirtualizationSupported, virt("xen", "PV domU"),
       core::Sprintf(kUnsupportedVirtualization, "xen")},
      {"xen, dmidecode failing", CheckVirtualizationSupported, virt("xen", "HVM domU", 1),
       core::Sprintf(kUnsupportedVirtualization, "xen")},
      {"lxc", CheckVirtualizationSupported, virt("lxc"), core::Sprintf(kUnsupportedVirtualization, "lxc")},
      {"systemd-detect-virt missing", CheckVirtualizationSupported,
       [](FedHost& host) {
         // The same trick as for uname: "lxc" is refused when the command succeeds, so a pass here
         // shows that a failed detection is not judged.
         host.shims.SetOutput("systemd-detect-virt", "lxc\n");
         host.shims.SetExits("systemd-detect-virt", {127});
       },
       ""},
      {"memory exactly 3 GiB", CheckTotalMemory, [](FedHost& host) { host.SetMemoryKb("3145728"); },
       "total memory 3221225472 less than minimum RAM required: 3221225472"},
      {"memory 1 kB over 3 GiB", CheckTotalMemory, [](FedHost& host) { host.SetMemoryKb("3145729"); }, ""},
  };
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that shim answers, exit codes or a config.yml written by one row
    // cannot change the next.
    FedHost host;
    c.arrange(host);
    const PreCheckResult result = c.check(host.Host());
    EXPECT_EQ(result.error ? result.error->Message() : "", c.error);
    // Error and fix go together: a failing check must also tell the user what to do, and a passing
    // one must leave the fix empty.
    EXPECT_EQ(result.fix.empty(), c.error.empty());
  }
}

// Feeds "xen" because the verdict then depends on the product name, which brings all three tools
// into play in one run.
TEST(PreChecksTest, AsksTheToolsWithoutLoggingTheirOutput) {
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  FedHost host;
  host.shims.SetOutput("systemd-detect-virt", "xen\n");
  host.shims.SetOutput("dmidecode", "HVM domU\n");
  // Cleared just before the run, so that whatever the log holds afterwards was written by the
  // checks.
  testing::ClearTestLog();
  EXPECT_TRUE(RunAllPreChecks(host.Host()).empty());
  // The exact list also fixes the arguments and shows that each tool runs once, with dmidecode
  // asked after systemd-detect-virt.
  EXPECT_THAT(host.shims.Lines(), ElementsAre("uname -r", "systemd-detect-virt", "dmidecode -s system-product-name"));
  EXPECT_EQ(testing::TestLogContents(), "");
}

// RunPreChecks gives a result for passing and failing checks alike, while RunAllPreChecks gives
// errors alone. The user, the OS and the memory are all set to failing values here, to show that a
// failed check still reports what it measured.
TEST(PreChecksTest, ReportsWhatTheFactsMeasured) {
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  FedHost host;
  host.SetUid("1000");
  host.SetOs("debian", "11");
  host.SetMemoryKb("3145728");
  const std::vector<PreCheckResult> results = RunPreChecks(host.Host());
  std::vector<std::string> measured;
  for (const PreCheckResult& result : results) measured.push_back(result.id + ": " + result.measured);
  // The order is part of the expectation, since later code reads results by index. The free space
  // differs between machines, so only the start of the disk entry is compared. Port 0 counts as
  // free because binding it lets the kernel pick an unused port.
  EXPECT_THAT(measured,
              ElementsAre("root: uid 1000", "os: debian 11", "kernel: 5.10.0-26-amd64",
                          "installed: no " + (host.scratch / "config.yml"), "virtualization: kvm", "ports: TCP 0 free",
                          "memory: 3221225472 bytes", ::testing::StartsWith("disk: " + host.scratch.Path() + " ")));
  // Index 6 is the memory check. Its "more than" matches the strict comparison that refuses
  // exactly 3 GiB.
  EXPECT_EQ(results[6].required, "more than 3221225472 bytes");
}

// A failed check must not stop the ones after it: the first, second and seventh checks fail here,
// and the passing ones between them add nothing to the list.
TEST(PreChecksTest, CollectsEveryFailureInTheChecksOrder) {
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  FedHost host;
  host.SetUid("1000", "1000");
  host.SetOs("centos", "6");
  // 2097152 kB * 1024 is 2147483648 bytes, the figure expected in the message.
  host.SetMemoryKb("2097152");
  std::vector<std::string> messages;
  for (const core::Error& error : RunAllPreChecks(host.Host())) messages.push_back(error.Message());
  EXPECT_THAT(messages, ElementsAre("the installer was executed under a non-root user",
                                    R"(the current OS version is not supported: "centos" "6")",
                                    "total memory 2147483648 less than minimum RAM required: 3221225472"));
}

TEST(PreChecksTest, UnreadableFactsFailTheirCheck) {
  FedHost host;
  // The changes below touch this local value alone; the files that the fed host wrote stay in
  // place.
  PreCheckHost facts = host.Host();
  facts.status_file = host.scratch / "absent-status";
  facts.os_release = host.scratch / "absent-os-release";
  facts.meminfo = host.scratch / "absent-meminfo";
  const std::string absent = ": no such file or directory";
  // The user and memory checks hand on the plain open error, while the OS check puts its own words
  // in front of it.
  EXPECT_EQ(CheckIsRoot(facts).error->Message(), "open " + facts.status_file + absent);
  EXPECT_EQ(CheckOsSupported(facts).error->Message(),
            "failed to read the OS release version: open " + facts.os_release + absent);
  EXPECT_EQ(CheckTotalMemory(facts).error->Message(), "open " + facts.meminfo + absent);
}

// Uses real sockets, since the check finds out whether a port is free by listening on it.
TEST(PreChecksTest, TheFirstTakenPortEndsThePortCheck) {
  // Must live until the end of the test: the port counts as taken only while this listener holds
  // it.
  const testing::SilentListener taken;
  const std::string port = std::to_string(taken.Port());
  const std::string free = std::to_string(testing::ClosedPort());
  FedHost host;
  PreCheckHost facts = host.Host();

  // The check's own listener is closed again: the same free port passes twice.
  facts.ports = {free, free};
  EXPECT_TRUE(CheckFreePorts(facts).Ok());

  // The order matters. The free port gets the check past the first entry, the taken one stops it,
  // and "not-a-port" would give a different error if the check went on to it.
  facts.ports = {free, port, "not-a-port"};
  const PreCheckResult result = CheckFreePorts(facts);
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.error->Message(), core::Sprintf("failed to check TCP port %s is free: listen tcp :%s: bind: address "
                                                   "already in use",
                                                   port, port));
  // Only the port that ended the check is named, not the free one before it.
  EXPECT_EQ(result.measured, "TCP " + port + " taken");
}

TEST(PreChecksTest, DiskShortfallIsMeasuredOnTheNearestExistingDirectory) {
  FedHost host;
  // A tmpfs of a fixed size turns the free space into a known number, 1048576 bytes, whatever disk
  // the machine has. It is declared after host so that it is destroyed first, while the scratch
  // directory still exists.
  const testing::ScopedTmpfs tmpfs(host.scratch.Path(), 1048576);
  // The argument is the reason the test cannot run, and is empty when the mount worked.
  MIVRA_REQUIRE_PEER(std::string(tmpfs.Mounted() ? "" : "cannot mount a tmpfs (needs root)"));
  PreCheckHost facts = host.Host();
  const std::string missing = host.scratch / "var/lib/docker";
  // The first entry needs 1 byte and passes. The second needs 2097152 and fails. Its directory
  // does not exist, so the space is measured on the nearest parent that does, the scratch
  // directory.
  facts.disk = {{host.scratch.Path(), 1}, {missing, 2097152}};
  const PreCheckResult result = CheckFreeDiskSpace(facts);
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.error->Message(),
            core::Sprintf("the required disk space for %q: short of 2097152 bytes, only 1048576 bytes are available",
                          missing));
  // Both entries are listed although only the second failed, and both show the same figure because
  // they lie on the same tmpfs.
  EXPECT_EQ(result.measured, host.scratch.Path() + " 1048576 bytes free, " + missing + " 1048576 bytes free");
  EXPECT_EQ(result.required, host.scratch.Path() + " 1 bytes free, " + missing + " 2097152 bytes free");
}

}  // namespace
}  // namespace mivra::install
