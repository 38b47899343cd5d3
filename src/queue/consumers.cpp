/*
 * Runs the task consumers of the process from start to stop. StartConsumers derives a cancellable
 * context, connects one queue per task kind in parallel, then sleeps until that context ends and
 * closes the queues. StopConsumers, called from another thread, cancels the context and waits for
 * that clean-up. Both meet in one registry, whose mutex guards the queue list and the running
 * context.
 */
#include "queue/consumers.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/go_format.h"
#include "core/logger.h"

namespace mivra::queue {
namespace {

// The consumer queues of the process and the run of StartConsumers that owns them.
struct ConsumerRegistry {
  std::mutex mutex;
  std::condition_variable stopped;  // StartConsumers has closed its queues
  std::vector<std::unique_ptr<Queue>> queues;
  std::optional<core::Context> running;  // the run's context while StartConsumers runs
};

ConsumerRegistry& registry() {
  static ConsumerRegistry consumers;
  return consumers;
}

// Closes and forgets every consumer queue; Close waits for a running handler.
void closeAll() {
  // The list is swapped out under the lock but closed outside it, because Close can wait long for
  // a handler and the mutex must stay free for other callers.
  std::vector<std::unique_ptr<Queue>> queues;
  {
    std::lock_guard lock(registry().mutex);
    queues.swap(registry().queues);
  }
  for (const auto& queue : queues) queue->Close();
}

}  // namespace

std::string ConsumerQueueName(std::string_view kind) { return core::Sprintf("installer-%s-%s", kind, "v1"); }

core::Result<void> AddConsumer(const core::Context& context, std::string_view kind, const Consumer& handler, int count,
                               const QueueSettings& settings) {
  // Messages that expire or are rejected without requeue go to this exchange under "expired-task".
  // RabbitMQ refuses to redeclare a queue with different arguments, so a change here needs a new
  // queue name.
  const QueueArgs args = {{"x-dead-letter-exchange", settings.exchange}, {"x-dead-letter-routing-key", "expired-task"}};
  auto queue = Queue::Init(context, ConsumerQueueName(kind), args, settings);
  if (!queue) return std::unexpected(queue.error());
  for (int i = 0; i < count; ++i) (*queue)->Consume(handler);
  std::lock_guard lock(registry().mutex);
  registry().queues.push_back(std::move(*queue));
  return {};
}

void StartConsumers(const core::Context& context, const config::Config& config, TaskSteps steps) {
  const core::Context running = context.WithCancel();
  {
    std::lock_guard lock(registry().mutex);
    // Set before any consumer starts, so that a StopConsumers call during start-up already finds a
    // run to cancel.
    registry().running = running;
  }
  const QueueSettings settings = SettingsOf(config);
  // The consumers below hold references to this local object, so the queues must be closed before
  // the function returns.
  TaskHandlers handlers(running, settings, std::move(steps));
  using Handler =
      void (TaskHandlers::*)(const std::string&, const WrappedAck&, const WrappedReject&, const MessageMeta&);
  const std::pair<std::string_view, Handler> kinds[] = {{kChangeHostname, &TaskHandlers::changeHostnameHandler},
                                                        {kPrepareUpdate, &TaskHandlers::prepareUpdateHandler},
                                                        {kRunUpdate, &TaskHandlers::runUpdateHandler}};
  {
    // The threads join at the end of this block, so every AddConsumer call has returned before
    // closeAll runs and no queue is added behind its back.
    std::vector<std::jthread> starting;
    for (const auto& [kind, handler] : kinds) {
      // `kind` and `handler` are copied because they change with each turn of the loop; the rest
      // outlives the threads.
      starting.emplace_back([&, kind, handler] {
        const Consumer consumer = [&handlers, handler](const std::string& body, const WrappedAck& ack,
                                                       const WrappedReject& reject, const MessageMeta& meta) {
          (handlers.*handler)(body, ack, reject, meta);
        };
        if (auto added = AddConsumer(running, kind, consumer, 1, settings); !added) {
          logger::Get().Errorf("failed to start the %s consumer: %s", kind, added.error());
        }
      });
    }
  }
  // A day is only the length of one wait; the loop ends when SleepFor returns false.
  while (running.SleepFor(std::chrono::hours(24))) {
  }
  closeAll();
  {
    // Reset only after closeAll, since an empty `running` is what tells StopConsumers that the
    // queues are closed.
    std::lock_guard lock(registry().mutex);
    registry().running.reset();
  }
  registry().stopped.notify_all();
}

void StopConsumers() {
  std::unique_lock lock(registry().mutex);
  if (!registry().running) return;
  registry().running->Cancel();
  // Waiting releases the mutex, which closeAll and the reset both need. A handler must not call
  // this: the run would wait for the handler while the handler waits for the run.
  registry().stopped.wait(lock, [] { return !registry().running; });
}

}  // namespace mivra::queue
