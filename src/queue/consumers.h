// The update service's consumers of the control plane's tasks: one queue per task kind, each with its
// handler, kept until StopConsumers.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "queue/handlers.h"
#include "queue/queue.h"

namespace mivra::queue {

// The task kinds, each consumed from its own queue.
inline constexpr std::string_view kChangeHostname = "change-hostname";
inline constexpr std::string_view kPrepareUpdate = "prepare-update";
inline constexpr std::string_view kRunUpdate = "run-update";

// The queue of a task kind: "installer-<kind>-v1".
std::string ConsumerQueueName(std::string_view kind);

// Creates the queue of `kind`, dead-lettering to the exchange under "expired-task", registers `handler`
// on it `count` times and keeps it for StopConsumers; fails only when `context` ends before it connects.
core::Result<void> AddConsumer(const core::Context& context, std::string_view kind, const Consumer& handler, int count,
                               const QueueSettings& settings);

// Starts the consumers of the three task kinds on the broker of `config`, their handlers running
// `steps`, and returns once StopConsumers (or the end of `context`) has closed them all.
void StartConsumers(const core::Context& context, const config::Config& config, TaskSteps steps);

// Closes every consumer queue, waiting for running handlers, and releases StartConsumers.
void StopConsumers();

}  // namespace mivra::queue
