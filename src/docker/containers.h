// The service containers of a stack: finding them by state and service, running commands in
// them (once or until one run succeeds), reading and waiting for their logs, removing and killing.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "docker/engine_types.h"

namespace mivra::docker {

// The label that names a container's or network's stack.
inline constexpr std::string_view kStackLabel = "com.docker.stack.namespace";
// The label filter value that selects one stack's objects: com.docker.stack.namespace=<stack>.
std::string StackLabel(std::string_view stack);
// Container states the program looks for.
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateExited = "exited";

// How often the until-success loops try.
inline constexpr std::chrono::seconds kExecRetryInterval{5};
// How often and how long CleanUpStoppedServiceContainers looks for containers left.
inline constexpr std::chrono::seconds kCleanUpInterval{1};
inline constexpr std::chrono::seconds kCleanUpLimit{60};
// How often WaitServiceLogs reads the logs.
inline constexpr std::chrono::seconds kServiceLogsInterval{1};

// The outcome of one command run in a container.
struct ExecResult {
  std::string StdOut{};
  std::string StdErr{};
  int ExitCode = 0;
};

// One attempt as reported to callers and in messages.
struct ExecRespResult {
  std::string ContainerID{};
  std::optional<core::Error> Error{};  // absent on success
  docker::ExecResult ExecResult{};
};

// The default form of an attempt (Go's %v): {<container id> <error or <nil>> {<stdout> <stderr> <exit code>}}.
std::string DefaultForm(const ExecRespResult& result);

// Whether a command's standard output is a secret (a password, a login link) that must not reach
// the log or an error text.
enum class Output { Plain, Secret };

// The detailed source-like form of a result (Go's %#v), its standard output masked when secret:
// docker.ExecResult{StdOut:"...", StdErr:"...", ExitCode:0}.
std::string DetailedForm(const ExecResult& result, Output output = Output::Plain);
// The same for an attempt; an error shows as its quoted message, no error as error(nil).
std::string DetailedForm(const ExecRespResult& result, Output output = Output::Plain);

// A table from filter name to one value: "label", "status", "id", ...
using ContainerFilters = std::map<std::string, std::string>;

// Containers of all states matching the filters (30 s limit).
core::Result<std::vector<ContainerSummary>> GetContainers(const ContainerFilters& filters);
// The stack's containers in `state`.
core::Result<std::vector<ContainerSummary>> FindContainersByState(std::string_view stack, std::string_view state);
// Ids of the service's running containers, once per matching name.
core::Result<std::vector<std::string>> FindRunningContainersByServiceName(std::string_view stack,
                                                                          std::string_view service);
// Ids of the service's exited containers, once per matching name.
core::Result<std::vector<std::string>> FindStoppedContainersByServiceName(std::string_view stack,
                                                                          std::string_view service);
// The containers one of whose names contains `service`, once per matching name, in list order.
std::vector<ContainerSummary> FilterContainersByService(const std::vector<ContainerSummary>& containers,
                                                        std::string_view service);

// Removes the containers whose id matches `id` by force, with their anonymous volumes; none is success.
core::Result<void> ContainerRemove(std::string_view id);
// Sends SIGKILL to the container (60 s limit).
core::Result<void> ContainerKill(std::string_view id);
// Removes the service's exited containers and waits, every `interval` up to `limit`, until none is left.
core::Result<void> CleanUpStoppedServiceContainers(std::string_view stack, std::string_view service,
                                                   std::chrono::milliseconds interval = kCleanUpInterval,
                                                   std::chrono::milliseconds limit = kCleanUpLimit);

// Creates an exec instance of `command` with standard output and error attached; returns its id.
core::Result<std::string> Exec(const core::Context& context, std::string_view container,
                               const std::vector<std::string>& command);
// Starts the exec instance attached, reads its output to the end and asks for its exit code.
core::Result<ExecResult> InspectExecResp(const core::Context& context, std::string_view exec_id);
// Exec then InspectExecResp; a failure is both the result's Error and the operation's error.
core::Result<ExecRespResult> ExecResponse(const core::Context& context, std::string_view container,
                                          const std::vector<std::string>& command);
// Runs the command once in the first running container of the service, whatever its outcome.
core::Result<ExecRespResult> ExecInServiceContainer(const core::Context& context, std::string_view stack,
                                                    std::string_view service, const std::vector<std::string>& command);

// How an until-success loop runs.
struct RetryOptions {
  std::chrono::milliseconds interval = kExecRetryInterval;  // between tries; the first try after one interval
  Output output = Output::Plain;                            // Secret masks standard output in failures
};

// Runs the command in the service's running containers every interval until one run succeeds (no
// error, exit code 0, empty standard error) or the context ends; the error then lists every
// distinct failure once.
core::Result<ExecRespResult> ExecInServiceContainerUntilSuccess(const core::Context& context, std::string_view stack,
                                                                std::string_view service,
                                                                const std::vector<std::string>& command,
                                                                const RetryOptions& options = {});
// The same loop on one container.
core::Result<ExecRespResult> ExecInContainerUntilSuccess(const core::Context& context, std::string_view container,
                                                         const std::vector<std::string>& command,
                                                         const RetryOptions& options = {});

// The container's whole log, framing bytes included (30 s limit).
core::Result<std::string> ContainerLogs(std::string_view id);
// The logs of the service's containers in `state`, by container id.
core::Result<std::map<std::string, std::string>> ServiceLogs(std::string_view stack, std::string_view service,
                                                             std::string_view state);
// Reads the logs of the service's running containers every interval until one holds `entry`;
// returns that container's id.
core::Result<std::string> WaitServiceLogs(const core::Context& context, std::string_view stack,
                                          std::string_view service, std::string_view entry,
                                          std::chrono::milliseconds interval = kServiceLogsInterval);

}  // namespace mivra::docker
