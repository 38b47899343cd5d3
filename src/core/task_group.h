// A group of concurrent tasks whose first failure is reported once all of them have ended.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mivra::core {

// Runs each task on a thread of its own; Wait returns the first error any task returned.
class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for the tasks still running.
  ~TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` at once on a new thread.
  void Go(std::function<Result<void>()> task);
  // Waits until every task has ended; the first failure in time, if any.
  Result<void> Wait();

 private:
  std::mutex mutex_;
  std::optional<Error> first_error_;
  std::vector<std::jthread> threads_;
};

}  // namespace mivra::core
