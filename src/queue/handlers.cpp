/*
 * Carries out the three kinds of task and reports how each went. A handler gets the status
 * producer, reads the payload, announces the task with RunTask, does the work through the
 * functions in steps_, and ends with DoneTask or FailTask. Those two are given `ack`, so the
 * handlers call it themselves only for unreadable payloads. Work on the configuration or the stack
 * holds the shared UpdateLock. Preparing an update may take two deliveries of the same message,
 * one before and one after the installer replaces itself.
 */
#include "queue/handlers.h"

#include <unistd.h>

#include <mutex>
#include <optional>

#include "config/config_file.h"
#include "core/build_info.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "host/systemd.h"
#include "queue/task_payloads.h"
#include "queue/update_task_producer.h"
#include "queue/version_install.h"
#include "update/backup.h"
#include "update/channel.h"
#include "update/service_unit.h"
#include "update/stack_update.h"
#include "update/update_lock.h"

namespace mivra::queue {
namespace {

// Logs the task a handler received, with the process and the version that handle it.
void logReceived(const std::string& body) {
  logger::Get().Infof("installer PID %d version %q received task: %s", ::getpid(), build::Version(), body);
}

// The process's status producer; none when the handlers stop before the broker is reached.
UpdateTaskProducer* producerFor(const core::Context& context, const QueueSettings& settings) {
  auto producer = GetUpdateTaskProducer(context, settings);
  if (!producer) {
    logger::Get().Errorf("failed to connect the task status producer: %s", producer.error());
    return nullptr;
  }
  return *producer;
}

// The payload read; an unreadable one is logged and its delivery acknowledged, since no status can name it.
template <class Payload>
std::optional<Payload> readOrAcknowledge(const core::Result<Payload>& payload, const WrappedAck& ack) {
  if (payload) return *payload;
  logger::Get().Errorf("failed to init payload: %s", payload.error());
  ack(false);
  return std::nullopt;
}

// `payload`, its failure to read also logged at error level, as the update tasks' readers do.
template <class Payload>
core::Result<Payload> readLogged(core::Result<Payload> payload) {
  // The payload is passed on unchanged, so a body that cannot be read gives two log lines: this
  // one and the one from readOrAcknowledge.
  if (!payload) logger::Get().Errorf("%s", payload.error());
  return payload;
}

}  // namespace

// Binds each step to its real function, apart from `reconfigure`, which the caller supplies. The
// handlers reach these operations only through the members, so replacing a member changes what
// they run. The three stack steps build a new StackUpdate on each call and so carry nothing over
// from one to the next.
TaskSteps::TaskSteps(TaskStep reconfigure_installation)
    : load_config([] { return config::LoadConfig(); }),
      save_config([](const config::Config& conf) { return config::SaveConfig(conf); }),
      reconfigure(std::move(reconfigure_installation)),
      backup(update::Backup),
      install_version([](const core::Context& context, const std::string& version, const std::string& url) {
        return InstallVersion(context, version, url);
      }),
      restart_service([](const core::Context& context) { return host::Restart(context, update::kServiceName); }),
      stack_version_match(
          [](const core::Context& context) { return update::StackUpdate{.context = context}.StackVersionMatch(); }),
      download_images(
          [](const core::Context& context) { return update::StackUpdate{.context = context}.DownloadImages(); }),
      update_stack([](const core::Context& context) { return update::StackUpdate{.context = context}.UpdateStack(); }) {
}

TaskHandlers::TaskHandlers(core::Context context, QueueSettings settings, TaskSteps steps)
    : context_(std::move(context)), settings_(std::move(settings)), steps_(std::move(steps)) {}

void TaskHandlers::changeHostnameHandler(const std::string& body, const WrappedAck& ack,
                                         const WrappedReject& /*reject*/, const MessageMeta& /*meta*/) {
  auto& log = logger::Get();
  logReceived(body);
  UpdateTaskProducer* producer = producerFor(context_, settings_);
  // Without a producer no status can be reported, so the message is neither acknowledged nor
  // rejected. The broker puts it back in the queue once the channel ends.
  if (producer == nullptr) return;
  const auto payload = readOrAcknowledge(ReadChangeHostnamePayload(body), ack);
  if (!payload) return;
  producer->RunTask(payload->TaskId);
  log.Infof("changing application hostname to %s", payload->Hostname);
  if (auto changed = changeHostname(payload->Hostname); !changed) {
    // The producer receives `ack` along with the failure; the handler must not call it as well,
    // since a delivery may be settled only once.
    producer->FailTask(ack, payload->TaskId, core::Sprintf("Failed to change hostname: %s", changed.error()));
    return;
  }
  producer->DoneTask(ack, payload->TaskId, core::Sprintf("Application hostname changed to %s", payload->Hostname));
}

core::Result<void> TaskHandlers::changeHostname(const std::string& hostname) const {
  // Held from the load to the end of the reconfigure, so that no other holder of the lock can
  // change the configuration or the stack between the steps.
  std::lock_guard lock(update::UpdateLock());
  auto conf = steps_.load_config();
  if (!conf) return std::unexpected(core::Errorf("failed to load config file: %w", conf.error()));
  if (hostname.empty()) return std::unexpected(core::Error("hostname is empty string"));
  // Both hostname checks come before the first change, so a bad name leaves the saved file and the
  // stack as they were.
  if (auto valid = CheckHostnameSyntax(hostname); !valid) return valid;
  conf->App.Host = hostname;
  // The reconfigure step is given only the context, neither the hostname nor `conf`, which is why
  // the new configuration is saved first.
  if (auto saved = steps_.save_config(*conf); !saved) {
    return std::unexpected(core::Errorf("failed to SaveConfig: %w", saved.error()));
  }
  if (auto reconfigured = steps_.reconfigure(context_); !reconfigured) {
    return std::unexpected(core::Errorf("failed to reconfigure stack: %w", reconfigured.error()));
  }
  return {};
}

// Works in two stages. If the running binary does not suit the requested version, it installs the
// new one, requeues the message and restarts the service. The restarted process receives the same
// message, passes the version check and goes on to the images. For example, version 1.0 asked for
// 1.1 installs and requeues; the process that comes back as 1.1 downloads the images and reports
// the task done.
void TaskHandlers::prepareUpdateHandler(const std::string& body, const WrappedAck& ack, const WrappedReject& reject,
                                        const MessageMeta& meta) {
  auto& log = logger::Get();
  logReceived(body);
  UpdateTaskProducer* producer = producerFor(context_, settings_);
  if (producer == nullptr) return;
  const auto payload = readOrAcknowledge(readLogged(ReadPrepareUpdatePayload(body)), ack);
  if (!payload) return;
  const std::int64_t id = payload->TaskId;
  producer->RunTask(id);
  log.Infof("checking installer version with %s", payload->Version);

  if (!update::IsBinaryUpToDate(payload->Version)) {
    const std::string not_replaced = core::Sprintf("failed to update installer binary to new version %q from url %q",
                                                   payload->Version, payload->InstallerUrl);
    // A redelivered message that still finds the wrong version suggests an earlier attempt did not
    // take effect. Failing here ends the cycle of install, requeue and restart, which could
    // otherwise repeat without end.
    if (meta.Redelivered) {
      producer->FailTask(ack, id, not_replaced);
      return;
    }
    // Checked ahead of the backup and the install, so a refused address changes nothing on the
    // host.
    if (!IsHttpsUrl(payload->InstallerUrl)) {
      producer->FailTask(ack, id, not_replaced + ": the download location is not an HTTPS address");
      return;
    }
    // A failed backup is logged and reported, but does not stop the update.
    if (auto saved = steps_.backup(build::Version()); !saved) {
      log.ErrorSentryf("failed to backup before self-update: %s", saved.error());
    }
    if (auto installed = steps_.install_version(context_, payload->Version, payload->InstallerUrl); !installed) {
      log.ErrorSentryf("failed to self-update: %s", installed.error());
      producer->FailTask(ack, id, core::Sprintf("%s: %s", not_replaced, installed.error()));
      return;
    }
    log.Infof("installer PID %d version %q going to restart after self-update to %q", ::getpid(), build::Version(),
              payload->Version);
    // Requeued before the restart, because the restart may end this process before another line
    // runs. No final status is sent on this path: the next delivery decides the outcome.
    reject(true);
    // A failed restart needs no FailTask here. The message is already back in the queue, and if
    // the old version receives it again, the redelivery check above fails the task.
    if (auto restarted = steps_.restart_service(context_); !restarted) {
      log.ErrorSentryf("failed to restart Installer: %s", restarted.error());
    }
    return;
  }

  log.Infof("downloading images");
  if (auto prepared = prepareStack(); !prepared) {
    log.Errorf("failed to prepare for version update: %s", prepared.error());
    producer->FailTask(ack, id, prepared.error().Message());
    return;
  }
  log.Infof("installer PID %d version %q is ready for version %q update", ::getpid(), build::Version(),
            payload->Version);
  producer->DoneTask(ack, id, core::Sprintf("The system is ready for update to version %s.", payload->Version));
}

core::Result<void> TaskHandlers::prepareStack() const {
  // Taken only for the stack work; the self-update above runs without this lock.
  std::lock_guard lock(update::UpdateLock());
  auto matches = steps_.stack_version_match(context_);
  if (!matches) {
    logger::Get().Report(core::Sprintf("failed to match stack and Installer versions: %s", matches.error()));
    return std::unexpected(matches.error());
  }
  // When the versions already match there is nothing to download, and the task still counts as
  // done.
  if (*matches) return {};
  logger::Get().Infof("installer PID %d version %q start download images by API request", ::getpid(), build::Version());
  if (auto downloaded = steps_.download_images(context_); !downloaded) {
    return std::unexpected(core::Errorf("failed to download docker images: %w", downloaded.error()));
  }
  return {};
}

// Unlike the preparation, this ignores both redelivery and the requested version: each delivery
// runs the stack update again.
void TaskHandlers::runUpdateHandler(const std::string& body, const WrappedAck& ack, const WrappedReject& /*reject*/,
                                    const MessageMeta& /*meta*/) {
  UpdateTaskProducer* producer = producerFor(context_, settings_);
  if (producer == nullptr) return;
  const auto payload = readOrAcknowledge(readLogged(ReadRunUpdatePayload(body)), ack);
  if (!payload) return;
  producer->RunTask(payload->TaskId);
  // The lambda limits the lock to the update itself, so it is released before the outcome is sent
  // to the broker.
  const auto updated = [this]() -> core::Result<void> {
    std::lock_guard lock(update::UpdateLock());
    if (auto stack = steps_.update_stack(context_); !stack) {
      return std::unexpected(core::Errorf("failed to update stack with error: %w", stack.error()));
    }
    return {};
  }();
  if (!updated) {
    producer->FailTask(ack, payload->TaskId, updated.error().Message());
    logger::Get().Errorf("failed to update stack with error: %s", updated.error());
    return;
  }
  // Names the version of the running installer, not the one in the payload.
  producer->DoneTask(ack, payload->TaskId, core::Sprintf("The system was updated to version %s.", build::Version()));
}

}  // namespace mivra::queue
