/*
 * Reports the progress of tasks as JSON messages on a status queue. A handler calls RunTask when
 * it starts and then either DoneTask or FailTask, which send the final status and acknowledge the
 * task's own delivery. The process shares one producer, created at the first successful request
 * for it.
 */
#include "queue/update_task_producer.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/logger.h"

namespace mivra::queue {
namespace {

// Progress of a task that has ended, whether done or failed.
constexpr std::int64_t kFinished = 100;

}  // namespace

// The ordered type keeps the keys as inserted, id before data, where the plain one would sort
// them.
core::Result<std::string> EncodeUpdateTaskStatus(std::int64_t id, const UpdateTask& task) {
  nlohmann::ordered_json data;
  data["status"] = task.Status;
  data["output"] = task.Output;
  data["progress"] = task.Progress;
  nlohmann::ordered_json status;
  status["id"] = id;
  status["data"] = std::move(data);
  auto encoded = core::Marshal(status);
  if (!encoded) return encoded;
  return core::EscapeHtmlCharacters(*encoded);
}

void UpdateTaskProducer::RunTask(std::int64_t id) { publish(id, {"running", "", 0}); }

void UpdateTaskProducer::DoneTask(const WrappedAck& ack, std::int64_t id, const std::string& output) {
  // Sent before the acknowledgement, so a process that ends in between leaves the task with the
  // broker, to be delivered again.
  publish(id, {"done", output, kFinished});
  ack(false);
}

void UpdateTaskProducer::FailTask(const WrappedAck& ack, std::int64_t id, const std::string& output) {
  logger::Get().ErrorSentryf("task with id: '%d' failed with output: %q", id, output);
  publish(id, {"failed", output, kFinished});
  // A failed task is acknowledged too, so the broker does not deliver it again.
  ack(false);
}

void UpdateTaskProducer::publish(std::int64_t id, const UpdateTask& task) {
  if (auto message = EncodeUpdateTaskStatus(id, task)) queue_->Send(*message);
}

core::Result<UpdateTaskProducer*> GetUpdateTaskProducer(const core::Context& context, const QueueSettings& settings) {
  static std::mutex creating;
  // Closed at the end of the process, before the logger its connection's thread logs to.
  static std::unique_ptr<UpdateTaskProducer> producer;
  // Held while Init retries, so other callers wait for the same producer. If Init fails, the next
  // call tries again; once it has succeeded, the settings of later calls are not used.
  std::lock_guard lock(creating);
  if (!producer) {
    auto queue = Queue::Init(context, std::string(kUpdateTaskQueue), {}, settings);
    if (!queue) return std::unexpected(queue.error());
    producer = std::make_unique<UpdateTaskProducer>(std::move(*queue));
  }
  return producer.get();
}

}  // namespace mivra::queue
