#include "core/task_group.h"

namespace mivra::core {

void TaskGroup::Go(std::function<Result<void>()> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Result<void> result = task();
    if (result) return;
    std::lock_guard lock(mutex_);
    if (!first_error_) first_error_ = std::move(result.error());
  });
}

Result<void> TaskGroup::Wait() {
  for (std::jthread& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard lock(mutex_);
  if (first_error_) return std::unexpected(*std::exchange(first_error_, std::nullopt));
  return {};
}

}  // namespace mivra::core
