/*
 * Runs the apt helpers against shims for apt-get and apt-key, which record command line,
 * environment and standard input, and compares those records and the error texts with exact
 * values. The fixture keeps an os-release file and two lock files in a scratch directory and
 * points the host description at them. A test picks the distribution by rewriting os-release, and
 * blocks a run by having a lock holder take one of the files. The key tests add a small HTTP
 * server, so that a key travels from a URL to the input of apt-key.
 */
#include "host/apt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/http_server.h"
#include "support/lock_holder.h"
#include "support/missing_peer.h"
#include "support/shims.h"
#include "support/test_log.h"

namespace mivra::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class AptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(testing::ShimsMissing());
    testing::ClearTestLog();
    // The scratch directory is a sibling of the test log directory, so removing it in TearDown
    // leaves the log alone.
    root_ = std::filesystem::path(testing::TestLogDirectory()).parent_path() / "apt";
    std::filesystem::create_directories(root_);
    host_.os_release = (root_ / "os-release").string();
    host_.debian_lock = (root_ / "lock").string();
    host_.ubuntu_lock = (root_ / "lock-frontend").string();
    // Cases that run into a held lock sit out this whole wait, so it is kept to one second.
    host_.lock_wait = 1s;
    // The unnamed streams create both lock files empty and close them again at the end of the
    // statement.
    std::ofstream(host_.debian_lock);
    std::ofstream(host_.ubuntu_lock);
    // This has to follow the assignment of os_release above, because setOsId writes to that path.
    setOsId("debian");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Opening the stream truncates the file, so each call replaces the previous distribution. The ID
  // is written exactly as given, which lets a caller pass quotes as part of the value.
  void setOsId(const std::string& id) const {
    std::ofstream(host_.os_release) << "PRETTY_NAME=\"Some Linux\"\nID=" << id << "\nVERSION_ID=\"10\"\n";
  }

  // The names listed here are the variables that the shims report in the env of a call.
  testing::Shims shims_{"DEBIAN_FRONTEND DEBIAN_PRIORITY"};
  core::LocalRunner runner_;
  core::Context background_ = core::Context::Background();
  std::filesystem::path root_;
  AptHost host_;
};

TEST_F(AptTest, UpdateAndInstallRunAptGetNonInteractively) {
  ASSERT_TRUE(AptUpdate(runner_, host_).has_value());
  ASSERT_TRUE(AptInstall(runner_, background_, {"docker-ce", "docker-ce-cli", "containerd.io"}, host_).has_value());
  const auto calls = shims_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Line(), "apt-get -yq update");
  EXPECT_EQ(calls[1].Line(), "apt-get -yq install docker-ce docker-ce-cli containerd.io");
  // Both calls must carry exactly these two settings, in this order; a further or missing entry
  // fails the match.
  for (const auto& call : calls) {
    EXPECT_THAT(call.env, ElementsAre("DEBIAN_FRONTEND=noninteractive", "DEBIAN_PRIORITY=critical"));
  }
}

TEST_F(AptTest, FailureIsTheRunnersOwn) {
  shims_.SetExits("apt-get", {100});
  auto installed = AptInstall(runner_, background_, {"curl"}, host_);
  ASSERT_FALSE(installed.has_value());
  // The empty brackets are where the command's output goes, and this shim prints nothing. The text
  // has no prefix from AptInstall, so the runner's error comes through as it was.
  EXPECT_EQ(installed.error().Message(), "failed to execute \"apt-get -yq install curl\" []: exit status 100");
}

// Each distribution is tried with its own lock held and with the other one held. With ID ubuntu
// and the debian lock taken, the install runs at once; with lock-frontend taken, it fails after
// lock_wait and apt-get is not started.
TEST_F(AptTest, WaitsForTheDpkgLockOfTheRunningDistribution) {
  struct Case {
    std::string id;
    bool debian_lock_held;
    bool runs;
  };
  for (const Case& c : {Case{"debian", true, false}, Case{"ubuntu", true, true}, Case{"ubuntu", false, false},
                        Case{"debian", false, true}}) {
    SCOPED_TRACE(c.id + (c.debian_lock_held ? " with lock held" : " with lock-frontend held"));
    setOsId(c.id);
    // The holder lives for one pass of the loop, so the next case starts with both files free
    // again.
    testing::LockHolder holder(c.debian_lock_held ? host_.debian_lock : host_.ubuntu_lock);
    ASSERT_TRUE(holder.Held());
    // Recorded calls add up over the cases, so each case is measured against the count before it:
    // plus one if apt-get ran, unchanged if not.
    const std::size_t before = shims_.Calls().size();
    auto installed = AptInstall(runner_, background_, {"curl", "lvm2"}, host_);
    EXPECT_EQ(installed.has_value(), c.runs);
    EXPECT_EQ(shims_.Calls().size(), before + (c.runs ? 1 : 0));
    if (!c.runs) {
      const std::string lock = c.id == "debian" ? host_.debian_lock : host_.ubuntu_lock;
      EXPECT_EQ(installed.error().Message(),
                "failed to wait 'apt-get -yq install curl lvm2': failed to wait unlock on \"" + lock + "\"");
    }
  }
}

TEST_F(AptTest, UnknownDistributionSkipsTheLockWait) {
  // Both locks stay held to the end of the test, so a wait on either file would make the calls
  // below fail.
  testing::LockHolder debian(host_.debian_lock);
  testing::LockHolder ubuntu(host_.ubuntu_lock);
  // The quotes belong to the ID here and show up again in the logged message, so the value is
  // compared without being unquoted.
  setOsId("\"centos\"");
  ASSERT_TRUE(AptInstall(runner_, background_, {"curl"}, host_).has_value());
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr("failed to determine dpkg lock path: unsupported OS ID: \"centos\""));

  // A missing os-release has the same effect as an unknown ID: the problem is logged, no lock is
  // waited for and the command runs.
  std::filesystem::remove(host_.os_release);
  ASSERT_TRUE(AptUpdate(runner_, host_).has_value());
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr("failed to obtain current OS: open " + host_.os_release + ": no such file or directory"));
  EXPECT_THAT(shims_.Lines(), ElementsAre("apt-get -yq install curl", "apt-get -yq update"));
}

TEST_F(AptTest, UpdateLimitCoversTheLockWaitAndTheRun) {
  // With the lock wait far above the update limit, only the one-second limit can end the update
  // this early.
  host_.lock_wait = 180s;
  host_.update_limit = 1s;
  {
    // The enclosing block frees the lock before the second half, which needs the wait to succeed
    // so that apt-get itself is what runs out of time.
    testing::LockHolder holder(host_.debian_lock);
    auto updated = AptUpdate(runner_, host_);
    ASSERT_FALSE(updated.has_value());
    EXPECT_THAT(updated.error().Message(), StartsWith("failed to wait 'apt-get -yq update': "));
    EXPECT_THAT(shims_.Calls(), IsEmpty());
  }
  // Three seconds of delay exceed the one-second limit, so the run is cut off and reported as
  // timed out, not as a lock failure.
  shims_.SetDelay("apt-get", 3);
  auto updated = AptUpdate(runner_, host_);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Message(), "timed out to execute: \"apt-get -yq update\"");
}

// A key server on loopback: /gpg answers the key, /moved redirects to it, anything else 404.
class KeyServer {
 public:
  static constexpr std::string_view kKey =
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBFit2ioBEADh\n-----END PGP PUBLIC KEY BLOCK-----\n";

  KeyServer() {
    auto started = net::HttpServer::Start({}, [](const net::ServerRequest& request) {
      // kKey is a static member, so the handler needs no capture and does not depend on the
      // KeyServer object.
      if (request.target == "/gpg") return net::ServerResponse{200, {}, std::string(kKey)};
      if (request.target == "/moved") return net::ServerResponse{302, {{"Location", "/gpg"}}, ""};
      return net::ServerResponse{404, {}, "404 page not found\n"};
    });
    if (!started) ADD_FAILURE() << started.error().Message();
    server_ = std::move(*started);
  }
  [[nodiscard]] std::string Url(const std::string& path) const {
    // The port is read from the running server, so a URL is valid for this instance only.
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

 private:
  std::unique_ptr<net::HttpServer> server_;
};

TEST_F(AptTest, KeyTextGoesToAptKeyOnStandardInput) {
  KeyServer server;
  ASSERT_TRUE(AptKeyAdd(runner_, background_, server.Url("/gpg")).has_value());
  // The redirect has to be followed: both calls must deliver the same key bytes, not the empty
  // body of the 302 answer.
  ASSERT_TRUE(AptKeyAdd(runner_, background_, server.Url("/moved")).has_value());
  const auto calls = shims_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.Line(), "apt-key add -");
    EXPECT_EQ(call.input, KeyServer::kKey);
  }
}

TEST_F(AptTest, KeyFailuresNameTheUrl) {
  std::string closed_url;
  {
    // Starting a server and destroying it yields a URL whose port no longer has this server behind
    // it. The URL is copied out before the block ends.
    KeyServer gone;
    closed_url = gone.Url("/gpg");
  }
  auto fetched = AptKeyAdd(runner_, background_, closed_url);
  ASSERT_FALSE(fetched.has_value());
  // Only the beginning is compared, since the rest is the wording of the connection failure.
  EXPECT_THAT(fetched.error().Message(), StartsWith("failed to get key url \"" + closed_url + "\": "));
  EXPECT_THAT(shims_.Calls(), IsEmpty());

  // A not-found page is still handed to apt-key, whose refusal is reported with the URL.
  KeyServer server;
  shims_.SetOutput("apt-key", "gpg: no valid OpenPGP data found.\n");
  shims_.SetExits("apt-key", {2});
  auto added = AptKeyAdd(runner_, background_, server.Url("/linux/nosuch/gpg"));
  ASSERT_FALSE(added.has_value());
  // The shim's output ends in a newline that is absent inside the brackets, so the runner trims it
  // before building the message.
  EXPECT_EQ(added.error().Message(), "failed to get key url \"" + server.Url("/linux/nosuch/gpg") +
                                         "\": failed to execute \"apt-key add -\" "
                                         "[gpg: no valid OpenPGP data found.]: exit status 2");
  // One call in total also confirms that the failed fetch above did not start apt-key.
  ASSERT_EQ(shims_.Calls().size(), 1u);
  EXPECT_EQ(shims_.Calls()[0].input, "404 page not found\n");
}

}  // namespace
}  // namespace mivra::host
