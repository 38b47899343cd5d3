// The handlers of the control plane's change-hostname, prepare-update and run-update tasks: each reads
// its task, reports it running, does its work and reports it done or failed on the status queue.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "queue/queue.h"

namespace mivra::queue {

// A step that only needs to be able to stop early.
using TaskStep = std::function<core::Result<void>(const core::Context& context)>;

// The heavy steps of the tasks, the real ones unless a test replaces them.
struct TaskSteps {
  // The real steps, with the installation's reconfiguration.
  explicit TaskSteps(TaskStep reconfigure_installation);

  std::function<core::Result<config::Config>()> load_config;             // reads the installed configuration
  std::function<core::Result<void>(const config::Config&)> save_config;  // saves it to its own file
  TaskStep reconfigure;                                                  // applies it to the running stack
  std::function<core::Result<void>(const std::string& version)> backup;  // backs up the files of `version`
  // Replaces the program with the one of `version` downloaded from `url`.
  std::function<core::Result<void>(const core::Context&, const std::string& version, const std::string& url)>
      install_version;
  TaskStep restart_service;                                                     // restarts the update service
  std::function<core::Result<bool>(const core::Context&)> stack_version_match;  // the stack runs this version
  TaskStep download_images;  // pulls and proves this version's images, then saves the new configuration
  TaskStep update_stack;     // redeploys the stack on this version
};

// The three task handlers, reporting through the process's status producer.
class TaskHandlers {
 public:
  // Handlers whose work ends early when `context` ends, reporting to the broker of `settings`.
  TaskHandlers(core::Context context, QueueSettings settings, TaskSteps steps);

  // Stores the new hostname and reconfigures the stack, under the update lock.
  void changeHostnameHandler(const std::string& body, const WrappedAck& ack, const WrappedReject& reject,
                             const MessageMeta& meta);
  // Replaces the program when the task asks for another version (handing the task back for the
  // restarted service), else pulls and dry-runs that version's images under the update lock.
  void prepareUpdateHandler(const std::string& body, const WrappedAck& ack, const WrappedReject& reject,
                            const MessageMeta& meta);
  // Redeploys the stack on the program's version under the update lock.
  void runUpdateHandler(const std::string& body, const WrappedAck& ack, const WrappedReject& reject,
                        const MessageMeta& meta);

 private:
  // The change of the hostname, holding the update lock.
  core::Result<void> changeHostname(const std::string& hostname) const;
  // The download of the images of the program's version, holding the update lock.
  core::Result<void> prepareStack() const;

  core::Context context_;
  QueueSettings settings_;
  TaskSteps steps_;
};

}  // namespace mivra::queue
