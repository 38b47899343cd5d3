// The wait for cloud-init: what ends it, and the time-out's text.
#include "install/cloud_init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/missing_peer.h"
#include "support/shims.h"

namespace mivra::install {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class CloudInitTest : public ::testing::Test {
 protected:
  void SetUp() override { MIVRA_REQUIRE_PEER(testing::ShimsMissing()); }

  // Asks every 10ms so that the tests stay quick. The default limit of 10s is only a backstop for
  // cases that should end at once.
  core::Result<void> wait(std::chrono::milliseconds limit = 10s) {
    return WaitForCloudInit(core::Local(), core::Context::Background(), 10ms, limit);
  }
  std::size_t calls() const { return shims_.Calls().size(); }

  testing::Shims shims_;
};

TEST_F(CloudInitTest, EndsOnDoneOrWithoutCloudInitData) {
  // Both outputs count as success: there is nothing to wait for when cloud-init has no data.
  for (const char* output : {"status: done\n", "status: not found\n"}) {
    SCOPED_TRACE(output);
    shims_.SetOutput("cloud-init", output);
    EXPECT_TRUE(wait().has_value());
  }
}

TEST_F(CloudInitTest, AFailingRunEndsTheWaitWithItsError) {
  shims_.SetExits("cloud-init", {1});
  auto waited = wait();
  ASSERT_FALSE(waited.has_value());
  EXPECT_THAT(waited.error().Message(), HasSubstr("cloud-init"));
  // Exactly one call shows that a failing run is not retried until the limit.
  EXPECT_EQ(calls(), 1U);
}

TEST_F(CloudInitTest, KeepsAskingWhileRunningAndTimesOutWithTheLimit) {
  shims_.SetOutput("cloud-init", "status: running\n");
  auto waited = wait(300ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Message(), "timed out waiting for cloud-init status \"done\" after 300ms");
  // With 10ms between questions, 300ms leaves room for many calls. Asking for just two proves the
  // repetition without depending on the machine's speed.
  EXPECT_GE(calls(), 2U);
}

}  // namespace
}  // namespace mivra::install
