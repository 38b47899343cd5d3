// The status reports of the control plane's tasks: their JSON form and the one producer of the process
// that publishes them on the status queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "queue/queue.h"

namespace mivra::queue {

// The queue the control plane reads task statuses from.
inline constexpr std::string_view kUpdateTaskQueue = "update-task";

// A task's status as reported.
struct UpdateTask {
  std::string Status;         // running, done or failed
  std::string Output;         // a human-readable result line; empty while running
  std::int64_t Progress = 0;  // 0 while running, 100 when finished
};

// The compact JSON {"id":…,"data":{"status":…,"output":…,"progress":…}} in that key order, with <, > and &
// escaped as \u003c, \u003e and \u0026; a text that is not valid UTF-8 fails and is logged.
core::Result<std::string> EncodeUpdateTaskStatus(std::int64_t id, const UpdateTask& task);

// Publishes task statuses on the status queue it owns.
class UpdateTaskProducer {
 public:
  explicit UpdateTaskProducer(std::unique_ptr<Queue> queue) : queue_(std::move(queue)) {}

  // Reports the task running; acknowledges nothing.
  void RunTask(std::int64_t id);
  // Reports the task done with `output`, then acknowledges its delivery.
  void DoneTask(const WrappedAck& ack, std::int64_t id, const std::string& output);
  // Logs and reports the failure, reports the task failed with `output`, then acknowledges its delivery.
  void FailTask(const WrappedAck& ack, std::int64_t id, const std::string& output);

 private:
  // Publishes the status without expiration; one that cannot be encoded is only logged.
  void publish(std::int64_t id, const UpdateTask& task);

  std::unique_ptr<Queue> queue_;
};

// The process's one producer, connected to the status queue by the first caller (later callers wait
// for it); fails only when `context` ends before the broker is reached.
core::Result<UpdateTaskProducer*> GetUpdateTaskProducer(const core::Context& context, const QueueSettings& settings);

}  // namespace mivra::queue
