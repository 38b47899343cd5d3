#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace mivra::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  const Context background = Context::Background();
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_FALSE(background.Err().has_value());
}

TEST(ContextTest, DeadlineEndsTheContextAndItsChildren) {
  const Context parent = Context::Background().WithTimeout(20ms);
  const Context child = parent.WithTimeout(1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline()) << "a child never outlives its parent";
  EXPECT_FALSE(child.SleepFor(1h));
  EXPECT_TRUE(child.DeadlineExceeded());
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, CancelWakesSleepersOfDerivedContexts) {
  const Context parent = Context::Background().WithCancel();
  const Context child = parent.WithTimeout(1h);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    parent.Cancel();
  });
  const auto started = Clock::now();
  EXPECT_FALSE(child.SleepFor(1h));
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(parent.WithCancel().Done()) << "a child of an ended context starts ended";
}

TEST(ContextTest, CancellingAChildLeavesTheParentAlive) {
  const Context parent = Context::Background().WithCancel();
  parent.WithCancel().Cancel();
  EXPECT_FALSE(parent.Done());
}

TEST(PollTest, Outcomes) {
  int calls = 0;
  EXPECT_EQ(Poll(Context::Background(), 1ms, 1h, [&] { return ++calls == 3; }), PollOutcome::Satisfied);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Poll(Context::Background(), 5ms, 20ms, [] { return false; }), PollOutcome::LimitReached);
  const Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(Poll(cancelled, 1ms, 1h, [] { return true; }), PollOutcome::ContextDone);
}

TEST(PollTicksTest, CallsOnTicksOnlyAndNeverAtTheLimit) {
  int calls = 0;
  EXPECT_EQ(PollTicks(Context::Background(), 1h, 20ms, [&] { return ++calls > 0; }), PollOutcome::LimitReached);
  EXPECT_EQ(calls, 0) << "the first call comes one interval after the start";
  EXPECT_EQ(PollTicks(Context::Background(), 1ms, 1h, [&] { return ++calls == 3; }), PollOutcome::Satisfied);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(PollTicks(Context::Background().WithTimeout(20ms), 5ms, Clock::duration::max(), [] { return false; }),
            PollOutcome::ContextDone);
}

}  // namespace
}  // namespace mivra::core
