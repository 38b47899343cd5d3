#include "docker/containers.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <set>
#include <utility>

#include "core/go_format.h"
#include "core/logger.h"
#include "docker/engine_client.h"
#include "docker/multiplexed_stream.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;
using core::Clock;

// The limit of a container listing.
constexpr auto kListLimit = 30s;
// The limit of the listing that looks a container up by id before removal.
constexpr auto kRemoveLookupLimit = 5s;
// The limit shared by all removals of one ContainerRemove.
constexpr auto kRemoveLimit = 30s;
// The pause before removing again a container whose removal is already in progress.
constexpr auto kRemoveRetryPause = 1s;
// The limit of a kill.
constexpr auto kKillLimit = 60s;
// The limit of a log request.
constexpr auto kLogsLimit = 30s;
// Bytes read from an attached stream at a time.
constexpr std::size_t kReadChunk = 32 * 1024;

// The context's deadline as local "year-month-day hour:minute:second"; the zero time without one.
std::string formatDeadline(const core::Context& context) {
  const auto deadline = context.Deadline();
  if (!deadline) return "0001-01-01 00:00:00";
  const auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Clock::now());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text.data(), length);
}

// Collects failure texts once each, in the order first seen.
class DistinctFailures {
 public:
  // Logs the failure at warning level and keeps it unless already kept.
  void Add(const std::string& failure) {
    logger::Get().Warnf("%s", failure);
    if (seen_.insert(failure).second) list_.push_back(failure);
  }
  // The kept failures.
  [[nodiscard]] const std::vector<std::string>& List() const { return list_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> list_;
};

// Why a finished attempt counts as failed, or nothing when it succeeded.
std::optional<core::Error> attemptFailure(const core::Result<ExecRespResult>& attempt) {
  if (!attempt) return attempt.error();
  if (attempt->ExecResult.ExitCode != 0) return core::Errorf("exit code %d", attempt->ExecResult.ExitCode);
  if (!attempt->ExecResult.StdErr.empty()) return core::Error("output on standard error");
  return std::nullopt;
}

// The attempt as messages show it: on failure of the exec itself, the container and the error.
ExecRespResult attemptShown(std::string_view container, const core::Result<ExecRespResult>& attempt) {
  if (attempt) return *attempt;
  return ExecRespResult{.ContainerID = std::string(container), .Error = attempt.error(), .ExecResult = {}};
}

core::Result<std::string> execCreate(EngineClient& client, const core::Context& context, std::string_view container,
                                     const std::vector<std::string>& command) {
  return client.ExecCreate(context, container, ExecConfig{.Cmd = command});
}

core::Result<ExecResult> inspectExecResp(EngineClient& client, const core::Context& context, std::string_view exec_id) {
  auto stream = client.ExecStartAttached(context, exec_id);
  if (!stream) return std::unexpected(stream.error());
  Demultiplexer output;
  std::string chunk(kReadChunk, '\0');
  while (true) {
    auto received = (*stream)->Read(chunk);
    if (!received) {
      if (auto ended = context.Err()) return std::unexpected(*ended);
      return std::unexpected(received.error());
    }
    if (*received == 0) break;
    if (auto written = output.Write(std::string_view(chunk).substr(0, *received)); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto closed = output.Close(); !closed) return std::unexpected(closed.error());
  auto inspected = client.ExecInspectById(context, exec_id);
  if (!inspected) return std::unexpected(inspected.error());
  return ExecResult{.StdOut = output.StdOut(), .StdErr = output.StdErr(), .ExitCode = inspected->ExitCode};
}

// Calls `attempt` at every tick until it returns a result or the context ends; `attempt` reports
// its failures to the list it is given.
core::Result<ExecRespResult> untilSuccess(
    const core::Context& context, std::chrono::milliseconds interval,
    const std::function<std::optional<ExecRespResult>(DistinctFailures&)>& attempt,
    const std::function<core::Error(const std::vector<std::string>&)>& timeout) {
  DistinctFailures failures;
  auto next_tick = Clock::now() + interval;
  while (context.SleepFor(next_tick - Clock::now())) {
    // A try that outlasts the interval makes the next one start at once, not a burst of them.
    next_tick = std::max(next_tick + interval, Clock::now());
    if (auto succeeded = attempt(failures)) return *succeeded;
  }
  return std::unexpected(timeout(failures.List()));
}

// Debug lines of the running-container search, one set per container name.
void logRunningName(const ContainerSummary& container, const std::string& name, std::string_view service) {
  logger::Get().Debugf("check container name %q contains %q", name, service);
  logger::Get().Debugf("container %q state %q", name, container.State);
  logger::Get().Debugf("container %q status %q", name, container.Status);
}

// Debug line of the exited-container search, one per container name.
void logStoppedName(const ContainerSummary& container, const std::string& name, std::string_view service) {
  logger::Get().Debugf("check container name %q contains %q state %q status %q", name, service, container.State,
                       container.Status);
}

// Ids of the stack's containers in `state` one of whose names contains `service`, once per matching name.
core::Result<std::vector<std::string>> findByServiceName(std::string_view stack, std::string_view service,
                                                         std::string_view state,
                                                         void (*log_name)(const ContainerSummary&, const std::string&,
                                                                          std::string_view)) {
  auto containers = FindContainersByState(stack, state);
  if (!containers) {
    return std::unexpected(
        core::Errorf("failed to get containers stack %q by state %q: %w", stack, state, containers.error()));
  }
  std::vector<std::string> ids;
  for (const ContainerSummary& container : *containers) {
    for (const std::string& name : container.Names) {
      log_name(container, name, service);
      if (name.find(service) != std::string::npos) ids.push_back(container.Id);
    }
  }
  return ids;
}

}  // namespace

std::string StackLabel(std::string_view stack) { return std::string(kStackLabel) + "=" + std::string(stack); }

std::string DefaultForm(const ExecRespResult& result) {
  const ExecResult& run = result.ExecResult;
  return core::Sprintf("{%s %s {%s %s %d}}", result.ContainerID,
                       result.Error ? result.Error->Message() : std::string("<nil>"), run.StdOut, run.StdErr,
                       run.ExitCode);
}

std::string DetailedForm(const ExecResult& result, Output output) {
  const std::string std_out =
      output == Output::Secret && !result.StdOut.empty() ? "\"<masked>\"" : core::Quote(result.StdOut);
  return core::Sprintf("docker.ExecResult{StdOut:%s, StdErr:%q, ExitCode:%d}", std_out, result.StdErr, result.ExitCode);
}

std::string DetailedForm(const ExecRespResult& result, Output output) {
  const std::string error = result.Error ? core::Quote(result.Error->Message()) : "error(nil)";
  return core::Sprintf("docker.ExecRespResult{ContainerID:%q, Error:%s, ExecResult:%s}", result.ContainerID, error,
                       DetailedForm(result.ExecResult, output));
}

core::Result<std::vector<ContainerSummary>> GetContainers(const ContainerFilters& filters) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  Filters engine_filters;
  for (const auto& [name, value] : filters) engine_filters[name] = {value};
  return client->ContainerList(core::Context::Background().WithTimeout(kListLimit), engine_filters, true);
}

core::Result<std::vector<ContainerSummary>> FindContainersByState(std::string_view stack, std::string_view state) {
  auto containers = GetContainers({{"label", StackLabel(stack)}, {"status", std::string(state)}});
  if (!containers) return std::unexpected(core::Errorf("failed to get containers: %w", containers.error()));
  return containers;
}

core::Result<std::vector<std::string>> FindRunningContainersByServiceName(std::string_view stack,
                                                                          std::string_view service) {
  return findByServiceName(stack, service, kStateRunning, logRunningName);
}

core::Result<std::vector<std::string>> FindStoppedContainersByServiceName(std::string_view stack,
                                                                          std::string_view service) {
  return findByServiceName(stack, service, kStateExited, logStoppedName);
}

std::vector<ContainerSummary> FilterContainersByService(const std::vector<ContainerSummary>& containers,
                                                        std::string_view service) {
  std::vector<ContainerSummary> kept;
  for (const ContainerSummary& container : containers) {
    for (const std::string& name : container.Names) {
      if (name.find(service) != std::string::npos) kept.push_back(container);
    }
  }
  return kept;
}

core::Result<void> ContainerRemove(std::string_view id) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  auto found = client->ContainerList(core::Context::Background().WithTimeout(kRemoveLookupLimit),
                                     Filters{{"id", {std::string(id)}}}, true);
  if (!found) return std::unexpected(found.error());
  const core::Context removals = core::Context::Background().WithTimeout(kRemoveLimit);
  for (const ContainerSummary& container : *found) {
    logger::Get().Infof("docker rm %s", container.Id);
    while (true) {
      auto removed =
          client->ContainerRemove(removals, container.Id, ContainerRemoveOptions{.RemoveVolumes = true, .Force = true});
      if (removed) break;
      const std::string& message = removed.error().Message();
      if (message.find("No such container") != std::string::npos) break;
      if (message.find("is already in progress") == std::string::npos) return removed;
      removals.SleepFor(kRemoveRetryPause);
    }
  }
  return {};
}

core::Result<void> ContainerKill(std::string_view id) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  return client->ContainerKill(core::Context::Background().WithTimeout(kKillLimit), id, "SIGKILL");
}

core::Result<void> CleanUpStoppedServiceContainers(std::string_view stack, std::string_view service,
                                                   std::chrono::milliseconds interval,
                                                   std::chrono::milliseconds limit) {
  auto stopped = FindStoppedContainersByServiceName(stack, service);
  if (!stopped) return std::unexpected(stopped.error());
  std::vector<std::string> failures;
  for (const std::string& id : *stopped) {
    if (auto removed = ContainerRemove(id); !removed) failures.push_back(removed.error().Message());
  }
  if (!failures.empty()) {
    return std::unexpected(core::Errorf("failed to delete service %q containers: %s", service, failures));
  }

  std::optional<core::Error> failure;
  const auto outcome = core::PollTicks(core::Context::Background(), interval, limit, [&] {
    auto left = FindStoppedContainersByServiceName(stack, service);
    if (!left) {
      failure = left.error();
      return true;
    }
    if (left->empty()) return true;
    logger::Get().Debugf("wait cleanup stopped containers: %s", *left);
    return false;
  });
  if (failure) return std::unexpected(*failure);
  if (outcome != core::PollOutcome::Satisfied) {
    return std::unexpected(core::Errorf("failed wait %v to cleanup stopped containers wait", limit));
  }
  return {};
}

core::Result<std::string> Exec(const core::Context& context, std::string_view container,
                               const std::vector<std::string>& command) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  return execCreate(*client, context, container, command);
}

core::Result<ExecResult> InspectExecResp(const core::Context& context, std::string_view exec_id) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  return inspectExecResp(*client, context, exec_id);
}

core::Result<ExecRespResult> ExecResponse(const core::Context& context, std::string_view container,
                                          const std::vector<std::string>& command) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  auto exec_id = execCreate(*client, context, container, command);
  if (!exec_id) return std::unexpected(exec_id.error());
  auto result = inspectExecResp(*client, context, *exec_id);
  if (!result) return std::unexpected(result.error());
  return ExecRespResult{.ContainerID = std::string(container), .Error = std::nullopt, .ExecResult = *result};
}

core::Result<ExecRespResult> ExecInServiceContainer(const core::Context& context, std::string_view stack,
                                                    std::string_view service, const std::vector<std::string>& command) {
  auto containers = FindRunningContainersByServiceName(stack, service);
  if (!containers) return std::unexpected(containers.error());
  if (containers->empty()) {
    return std::unexpected(core::Errorf("there is no containers in service in stack %q service %q", stack, service));
  }
  return ExecResponse(context, containers->front(), command);
}

core::Result<ExecRespResult> ExecInServiceContainerUntilSuccess(const core::Context& context, std::string_view stack,
                                                                std::string_view service,
                                                                const std::vector<std::string>& command,
                                                                const RetryOptions& options) {
  const auto attempt = [&](DistinctFailures& failures) -> std::optional<ExecRespResult> {
    auto containers = FindRunningContainersByServiceName(stack, service);
    if (!containers) {
      failures.Add(core::Sprintf("failed to find containers in service in stack %q service %q: %w", stack, service,
                                 containers.error()));
      return std::nullopt;
    }
    if (containers->empty()) {
      failures.Add(core::Sprintf("there is no containers in service in stack %q service %q", stack, service));
      return std::nullopt;
    }
    for (const std::string& container : *containers) {
      auto response = ExecResponse(context, container, command);
      const auto failure = attemptFailure(response);
      if (!failure) return *response;
      failures.Add(core::Sprintf("failed to exec stack %q service %q container %q command %q response %s error: %w",
                                 stack, service, container, command,
                                 DetailedForm(attemptShown(container, response), options.output), *failure));
    }
    return std::nullopt;
  };
  return untilSuccess(context, options.interval, attempt, [&](const std::vector<std::string>& failures) {
    return core::Errorf("failed to exec stack %q service %q command %q last errors %q: timeout", stack, service,
                        command, failures);
  });
}

core::Result<ExecRespResult> ExecInContainerUntilSuccess(const core::Context& context, std::string_view container,
                                                         const std::vector<std::string>& command,
                                                         const RetryOptions& options) {
  const auto attempt = [&](DistinctFailures& failures) -> std::optional<ExecRespResult> {
    auto response = ExecResponse(context, container, command);
    const auto failure = attemptFailure(response);
    if (!failure) return *response;
    failures.Add(core::Sprintf("failed to exec container %q command %q response %s error: %w", container, command,
                               DetailedForm(attemptShown(container, response), options.output), *failure));
    return std::nullopt;
  };
  return untilSuccess(context, options.interval, attempt, [&](const std::vector<std::string>& failures) {
    return core::Errorf("failed to exec container %q command %q last errors %q: timeout", container, command, failures);
  });
}

core::Result<std::string> ContainerLogs(std::string_view id) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  auto stream = client->ContainerLogs(core::Context::Background().WithTimeout(kLogsLimit), id,
                                      ContainerLogsOptions{.ShowStdout = true, .ShowStderr = true});
  if (!stream) return std::unexpected(stream.error());
  return (*stream)->ReadAll();
}

core::Result<std::map<std::string, std::string>> ServiceLogs(std::string_view stack, std::string_view service,
                                                             std::string_view state) {
  auto containers = FindContainersByState(stack, state);
  if (!containers) return std::unexpected(containers.error());
  const std::vector<ContainerSummary> kept = FilterContainersByService(*containers, service);
  if (kept.empty()) {
    return std::unexpected(core::Errorf("failed to find service %q containers in stack %q", service, stack));
  }
  std::map<std::string, std::string> logs;
  for (const ContainerSummary& container : kept) {
    auto log = ContainerLogs(container.Id);
    if (!log) return std::unexpected(log.error());
    logs[container.Id] = std::move(*log);
  }
  return logs;
}

core::Result<std::string> WaitServiceLogs(const core::Context& context, std::string_view stack,
                                          std::string_view service, std::string_view entry,
                                          std::chrono::milliseconds interval) {
  const std::string deadline = formatDeadline(context);
  while (context.SleepFor(interval)) {
    auto logs = ServiceLogs(stack, service, kStateRunning);
    if (!logs) {
      logger::Get().Warnf("waiting to %s for logs of service %q in stack %q: %s", deadline, service, stack,
                          logs.error());
      continue;
    }
    for (const auto& [id, log] : *logs) {
      if (log.find(entry) != std::string::npos) return id;
      logger::Get().ToFileWarnf("waiting to %s entry %q in logs of service %q in stack %q container %q: %s", deadline,
                                entry, service, stack, id, log);
    }
  }
  const core::Error ended = context.Err().value_or(core::Error("context canceled"));
  return std::unexpected(
      core::Errorf("failed to wait log entry %q with timeout %w in service %q logs: check %s for details", entry, ended,
                   service, logger::Get().LogFilePath));
}

}  // namespace mivra::docker
