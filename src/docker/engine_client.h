// A client of the Docker Engine API over HTTP/1.1: the unix socket or TCP named by DOCKER_HOST,
// API version negotiation, engine errors as error values, buffered and streamed answers.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "docker/engine_types.h"
#include "net/http_client.h"
#include "net/http_headers.h"

namespace mivra::docker {

// The engine address used when DOCKER_HOST is not set.
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";
// The newest API version this client is checked against: the fields it sends and reads are the same
// from the oldest engine it meets (1.24) up to here.
inline constexpr std::string_view kClientApiVersion = "1.47";
// The version used when the engine's ping names none, as the standard client does.
inline constexpr std::string_view kFallbackApiVersion = "1.24";

// Where the engine listens.
struct EngineHost {
  enum class Kind { Unix, Tcp } kind = Kind::Unix;
  std::string address;  // the socket path, or host:port
};

// Parses a DOCKER_HOST value: unix://<absolute path> or tcp://<host>:<port>.
core::Result<EngineHost> ParseDockerHost(std::string_view value);

// The API versions an engine offers.
struct EngineApiVersions {
  std::string newest;   // the API-Version of its ping; empty when it named none
  std::string minimum;  // the MinAPIVersion of its /version; empty when unknown
};

// The API version to use with an engine: the lower of its newest and ours (the fallback when it named
// none or an unreadable one), raised to its minimum when that is higher.
std::string ChooseApiVersion(const EngineApiVersions& engine);

// Engine filters: each name with its accepted values, e.g. {"label": {"a=b"}, "status": {"running"}}.
using Filters = std::map<std::string, std::vector<std::string>>;
// The JSON text the engine expects for filters: {"label":{"a=b":true}}.
std::string EncodeFilters(const Filters& filters);
// A text escaped for use in a URL query (RFC 3986 unreserved characters kept).
std::string EscapeUrlText(std::string_view text);
// A name or id escaped for a request path. The engine decodes escaped slashes and cleans dot
// segments, so texts that are "." or "..", or contain a slash, are refused; with `slashes` (image
// references) slashes are kept and only empty and dot segments between them are refused.
core::Result<std::string> PathSegment(std::string_view text, bool slashes = false);

// Query parameters of one request, in the order added.
class Query {
 public:
  // Adds one parameter.
  Query& Set(std::string name, std::string value);
  // Adds a boolean parameter as the engine writes it: "1" or "0".
  Query& SetBool(std::string name, bool value);
  // Adds the "filters" parameter, unless there are none.
  Query& SetFilters(const Filters& filters);
  // "name=value&..." with every name and value escaped; empty without parameters.
  [[nodiscard]] std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> parameters_;
};

// One call of the Engine API.
struct EngineRequest {
  std::string method = "GET";
  std::string path;  // below the version prefix, segments escaped: "/containers/json"
  Query query{};
  std::optional<nlohmann::json> body{};  // sent as application/json
  net::Headers headers{};                // e.g. X-Registry-Auth
};

// The engine address of the environment: DOCKER_HOST, or kDefaultDockerHost when it is unset or empty.
std::string DockerHostFromEnvironment();

// The error for an engine answer with a failure status: "Error response from daemon: <message>",
// carrying the status as a fact.
core::Error EngineError(int status, std::string_view content_type, std::string_view body, std::string_view url);

// A client of one engine. Each operation makes its own client; a client is not shared between threads.
class EngineClient {
 public:
  // The engine of DOCKER_HOST (default unix:///var/run/docker.sock); DOCKER_API_VERSION, when set,
  // fixes the version and turns negotiation off. A tcp:// engine with DOCKER_TLS_VERIFY set is
  // refused: this client speaks plain HTTP only.
  static core::Result<EngineClient> FromEnvironment();
  // A client of `host`; an empty `api_version` is negotiated with the engine on first use.
  explicit EngineClient(EngineHost host, std::string api_version = "");

  // The API version of the requests. The first client of an engine address in the process asks the
  // engine (its ping and /version) and keeps the answer for every later client of that address; two
  // clients that start at once may both ask, and they get the same answer.
  std::string ApiVersion(const core::Context& context);

  // Sends the request and returns the whole answer body; a status of 300 or more becomes an EngineError.
  core::Result<std::string> Send(const core::Context& context, const EngineRequest& request);
  // Send, decoding the answer as JSON.
  core::Result<nlohmann::json> SendJson(const core::Context& context, const EngineRequest& request);
  // Sends the request and hands over the answer body unread (pull progress, logs, attached streams).
  core::Result<std::unique_ptr<net::BodyReader>> Open(const core::Context& context, const EngineRequest& request);

  // Containers of any state when `all`, running ones otherwise, matching the filters.
  core::Result<std::vector<ContainerSummary>> ContainerList(const core::Context& context, const Filters& filters,
                                                            bool all);
  // Removes a container.
  core::Result<void> ContainerRemove(const core::Context& context, std::string_view id,
                                     const ContainerRemoveOptions& options);
  // Sends a signal ("SIGKILL") to a container.
  core::Result<void> ContainerKill(const core::Context& context, std::string_view id, std::string_view signal);
  // Freezes every process of a running container.
  core::Result<void> ContainerPause(const core::Context& context, std::string_view id);
  // Thaws the processes of a paused container.
  core::Result<void> ContainerUnpause(const core::Context& context, std::string_view id);
  // The container's log as the engine streams it (multiplexed unless the container has a terminal).
  core::Result<std::unique_ptr<net::BodyReader>> ContainerLogs(const core::Context& context, std::string_view id,
                                                               const ContainerLogsOptions& options);
  // Creates an exec instance in a container; returns its id.
  core::Result<std::string> ExecCreate(const core::Context& context, std::string_view container,
                                       const ExecConfig& config);
  // Starts an exec instance attached, without a terminal; the body is the multiplexed output,
  // ending when the command's streams close.
  core::Result<std::unique_ptr<net::BodyReader>> ExecStartAttached(const core::Context& context,
                                                                   std::string_view exec_id);
  // The state and exit code of an exec instance.
  core::Result<ExecInspect> ExecInspectById(const core::Context& context, std::string_view exec_id);

 private:
  // "http://docker" for a unix socket, "http://<host:port>" for TCP.
  [[nodiscard]] std::string urlBase() const;
  // Asks the engine which API versions it offers; nothing when its ping does not answer.
  std::optional<EngineApiVersions> askApiVersions(const core::Context& context);
  // The full URL of `request` under the API version prefix.
  std::string urlOf(const core::Context& context, const EngineRequest& request);
  // Sends the request, keeping the body unread when `streamed`; failure statuses become errors.
  core::Result<net::Response> exchange(const core::Context& context, const EngineRequest& request, bool streamed);

  EngineHost host_;
  std::string api_version_;
  net::HttpClient http_;
};

}  // namespace mivra::docker
