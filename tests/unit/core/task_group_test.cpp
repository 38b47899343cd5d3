#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace mivra::core {
namespace {

TEST(TaskGroupTest, WaitsForEveryTaskAndReturnsTheFailure) {
  TaskGroup group;
  std::atomic<int> finished = 0;
  std::latch failed(1);
  group.Go([&]() -> Result<void> {
    failed.wait();  // still runs to its end after the other task failed
    ++finished;
    return {};
  });
  group.Go([&]() -> Result<void> {
    ++finished;
    failed.count_down();
    return std::unexpected(Error("boom"));
  });
  const Result<void> result = group.Wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "boom");
  EXPECT_EQ(finished, 2);
}

TEST(TaskGroupTest, NoTasksOrNoFailuresSucceed) {
  TaskGroup empty;
  EXPECT_TRUE(empty.Wait().has_value());
  TaskGroup group;
  group.Go([]() -> Result<void> { return {}; });
  EXPECT_TRUE(group.Wait().has_value());
}

}  // namespace
}  // namespace mivra::core
