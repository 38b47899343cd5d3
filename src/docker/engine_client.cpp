/*
 * Talks to a Docker engine over plain HTTP, turning engine addresses, versioned URLs and JSON
 * bodies into requests and failures into error values. The host text is parsed into an EngineHost,
 * which decides both the dialer and the URL base. Operations build an EngineRequest from escaped
 * path segments and query parameters, and the request then passes through exchange, which adds the
 * version prefix, encodes the body and maps failure statuses to errors. The version comes from the
 * client itself, then from a table shared by the whole process under a mutex, and last from asking
 * the engine. The first request of a client may therefore cause two more before it.
 */
#include "docker/engine_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/go_format.h"
#include "core/strings.h"
#include "docker/engine_json.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;

// The time to open a connection to a TCP engine; a unix socket answers at once.
constexpr auto kConnectTimeout = 30s;
// The host name in request URLs of a unix-socket engine.
constexpr std::string_view kUnixUrlBase = "http://docker";

// The numbers of a "major.minor" version; nothing when the text is not one.
std::optional<std::pair<int, int>> parseApiVersion(std::string_view text) {
  const std::size_t dot = text.find('.');
  // Both sides of the dot must be non-empty, so "1." and ".47" stop here; the lambda below relies
  // on this when it reads digits.front().
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int> {
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole part must be consumed: in "1.2.3" the minor part is "2.3", parsing stops at its
    // dot, and the text is rejected.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') return std::nullopt;
    return value;
  };
  auto major = number(text.substr(0, dot));
  auto minor = number(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  // A pair of numbers compares major first, then minor, so 1.9 is below 1.24, which a comparison
  // of the texts would get backwards.
  return std::pair{*major, *minor};
}

core::Error invalidHost(std::string_view value, std::string_view reason) {
  return core::Errorf("invalid DOCKER_HOST %q: %s", value, reason);
}

// The API versions negotiated in this process, by engine address; the first kept for an address stays.
class NegotiatedVersions {
 public:
  std::optional<std::string> Find(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto found = versions_.find(address);
    if (found == versions_.end()) return std::nullopt;
    // Returns a copy, so the caller holds no reference into the map once the lock is released.
    return found->second;
  }
  std::string Keep(const std::string& address, std::string version) {
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry alone and yields it, so a client that loses a race gets
    // the version stored first and not its own. Callers must go on with the returned value.
    return versions_.try_emplace(address, std::move(version)).first->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> versions_;
};

NegotiatedVersions& negotiatedVersions() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static NegotiatedVersions versions;
  return versions;
}

// The key of an engine in the negotiated versions.
std::string addressKey(const EngineHost& host) {
  return (host.kind == EngineHost::Kind::Unix ? "unix://" : "tcp://") + host.address;
}

}  // namespace

core::Result<EngineHost> ParseDockerHost(std::string_view value) {
  const std::size_t scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected(invalidHost(value, "expected unix:///<socket path> or tcp://<host>:<port>"));
  }
  const std::string_view scheme = value.substr(0, scheme_end);
  const std::string_view rest = value.substr(scheme_end + 3);
  if (scheme == "unix") {
    if (rest.empty()) return std::unexpected(invalidHost(value, "no socket path"));
    if (!rest.starts_with('/')) return std::unexpected(invalidHost(value, "the socket path must be absolute"));
    return EngineHost{EngineHost::Kind::Unix, std::string(rest)};
  }
  if (scheme != "tcp") {
    return std::unexpected(
        invalidHost(value, core::Sprintf("unsupported scheme %q: only unix:// and tcp:// are supported", scheme)));
  }
  std::string_view address = rest;
  if (address.ends_with('/')) address.remove_suffix(1);
  const std::size_t colon = address.rfind(':');
  const std::size_t bracket = address.rfind(']');
  // The last colon separates the port unless it lies inside an IPv6 bracket: "[::1]:2375" splits
  // after the bracket, while in "[::1]" the last colon comes before ']' and the port counts as
  // missing.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return std::unexpected(invalidHost(value, "missing port"));
  }
  const std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  const bool host_ok = !host.empty() && std::ranges::none_of(host, [](char c) {
    return c == '/' || c == '?' || c == '#' || c == '@' || std::isspace(static_cast<unsigned char>(c)) != 0;
  });
  if (!host_ok) return std::unexpected(invalidHost(value, "invalid host"));
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars reports overflow as an error and stops at the first non-digit, so "99999999999" and
  // "23x5" fail as well as 0 and 70000.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return std::unexpected(invalidHost(value, core::Sprintf("invalid port %q", port)));
  }
  // Keeps host and port together, with any brackets, since urlBase and the addressKey table use
  // the address as one text.
  return EngineHost{EngineHost::Kind::Tcp, std::string(address)};
}

// Works in two steps, the upper limit first and the minimum second, so the minimum wins when they
// conflict. Newest "1.45" gives 1.45 and newest "1.52" gives 1.47; with no newest and minimum
// "1.44", the fallback 1.24 is raised to 1.44.
std::string ChooseApiVersion(const EngineApiVersions& engine) {
  std::string chosen(kFallbackApiVersion);
  if (const auto newest = parseApiVersion(engine.newest)) {
    // Dereferencing without a check needs kClientApiVersion to stay a valid "major.minor" text.
    chosen = *newest < *parseApiVersion(kClientApiVersion) ? engine.newest : std::string(kClientApiVersion);
  }
  const auto minimum = parseApiVersion(engine.minimum);
  // `chosen` can be parsed at this point: it is one of the two constants or a newest version that
  // has just been parsed. An unreadable minimum is ignored.
  if (minimum && *parseApiVersion(chosen) < *minimum) chosen = engine.minimum;
  return chosen;
}

std::string EncodeFilters(const Filters& filters) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [name, values] : filters) {
    nlohmann::json accepted = nlohmann::json::object();
    // Values become object keys, so a duplicate value collapses into one entry, and a name without
    // values encodes as an empty object.
    for (const std::string& value : values) accepted[value] = true;
    json[name] = std::move(accepted);
  }
  // With the replace handler, invalid UTF-8 in a filter becomes a replacement character; the
  // default handler would throw out of this function.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EscapeUrlText(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    // The unsigned value keeps both hex indexes within 0 to 15; a negative char would shift to a
    // negative index. Escaping goes byte by byte, so a slash (0x2F) becomes "%2F" and a two-byte
    // UTF-8 character becomes two escapes.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0f];
    }
  }
  return escaped;
}

// Checks the raw text before escaping it, one segment at a time when slashes are allowed.
// "library/alpine" passes with `slashes` and is refused without; an empty text is refused either
// way, so a request can't slip from one container to the path above it.
core::Result<std::string> PathSegment(std::string_view text, bool slashes) {
  std::string escaped;
  std::string_view rest = text;
  while (true) {
    // Without `slashes` the position stays npos, so the whole text is one segment and the loop
    // ends in its first round.
    const std::size_t slash = slashes ? rest.find('/') : std::string_view::npos;
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." ||
        (!slashes && segment.find('/') != std::string_view::npos)) {
      return std::unexpected(core::Errorf("invalid name %q for a request path", text));
    }
    escaped += EscapeUrlText(segment);
    if (slash == std::string_view::npos) return escaped;
    escaped += '/';
    // After a trailing slash `rest` is empty, and the next round refuses the empty segment, so
    // "a/" fails just like "a//b".
    rest.remove_prefix(slash + 1);
  }
}

Query& Query::Set(std::string name, std::string value) {
  // Appends without looking for the name, so setting the same name twice sends both parameters.
  parameters_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Query& Query::SetBool(std::string name, bool value) { return Set(std::move(name), value ? "1" : "0"); }

Query& Query::SetFilters(const Filters& filters) {
  if (!filters.empty()) Set("filters", EncodeFilters(filters));
  return *this;
}

std::string Query::Encode() const {
  std::string encoded;
  for (const auto& [name, value] : parameters_) {
    // The text is non-empty after the first parameter, even one with an empty name and value,
    // because "=" is always written.
    if (!encoded.empty()) encoded += '&';
    encoded += EscapeUrlText(name) + "=" + EscapeUrlText(value);
  }
  return encoded;
}

core::Error EngineError(int status, std::string_view content_type, std::string_view body, std::string_view url) {
  std::string_view message = core::TrimSpace(body);
  // With no text from the engine, the status and URL are the only clues to report, and the URL
  // shows the API version that was used.
  if (message.empty()) {
    return core::Error(core::Sprintf("request returned status %d for API route and version %s, check if the server "
                                     "supports the requested API version",
                                     status, url))
        .WithHttpStatus(status);
  }
  // Declared outside the branch because `message` may become a view into it and is read after the
  // branch ends.
  std::string decoded;
  // A prefix test also accepts "application/json; charset=utf-8". If the body doesn't parse, or
  // has no string "message", the trimmed raw body remains the message.
  if (content_type.starts_with("application/json")) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object() && json.contains("message") && json["message"].is_string()) {
      decoded = json["message"].get<std::string>();
      message = core::TrimSpace(decoded);
    }
  }
  return core::Error("Error response from daemon: " + std::string(message)).WithHttpStatus(status);
}

std::string DockerHostFromEnvironment() {
  const char* value = std::getenv("DOCKER_HOST");
  return std::string(value != nullptr && *value != '\0' ? value : kDefaultDockerHost);
}

core::Result<EngineClient> EngineClient::FromEnvironment() {
  const std::string host_text = DockerHostFromEnvironment();
  auto host = ParseDockerHost(host_text);
  if (!host) return std::unexpected(host.error());
  const char* tls_verify = std::getenv("DOCKER_TLS_VERIFY");
  // Any non-empty DOCKER_TLS_VERIFY counts, even "0". For a unix socket the variable has no
  // effect.
  if (host->kind == EngineHost::Kind::Tcp && tls_verify != nullptr && *tls_verify != '\0') {
    return std::unexpected(core::Errorf(
        "DOCKER_TLS_VERIFY is set, but TLS to the engine at %q is not supported: use the engine's unix socket",
        host_text));
  }
  const char* version = std::getenv("DOCKER_API_VERSION");
  if (version == nullptr || *version == '\0') return EngineClient(std::move(*host));
  // The text goes into the URL behind "/v", so it must be a bare version: "1.41" is accepted,
  // "v1.41" is an error.
  if (!parseApiVersion(version)) return std::unexpected(core::Errorf("invalid DOCKER_API_VERSION %q", version));
  return EngineClient(std::move(*host), version);
}

// Members are initialized in the order the class declares them, so host_ must stay declared before
// http_: the dialer reads host_, and the `host` parameter has already been moved from.
EngineClient::EngineClient(EngineHost host, std::string api_version)
    : host_(std::move(host)),
      api_version_(std::move(api_version)),
      http_(net::ClientOptions{
          .connect_timeout = kConnectTimeout,
          .dialer = host_.kind == EngineHost::Kind::Unix ? net::UnixSocketDialer(host_.address) : net::TcpDialer(),
      }) {}

// Looks in the client's own version first, then in the process-wide table, and only then asks the
// engine. No lock is held while asking, so a slow engine doesn't block clients of other addresses.
std::string EngineClient::ApiVersion(const core::Context& context) {
  if (!api_version_.empty()) return api_version_;
  const std::string address = addressKey(host_);
  if (auto known = negotiatedVersions().Find(address)) {
    api_version_ = std::move(*known);
    return api_version_;
  }
  const auto offered = askApiVersions(context);
  // Without an answer the version is not kept: the next request asks again.
  if (!offered) return std::string(kFallbackApiVersion);
  // Stores what Keep returns, which may come from another client that finished first, so clients
  // of one address settle on the same version.
  api_version_ = negotiatedVersions().Keep(address, ChooseApiVersion(*offered));
  return api_version_;
}

std::string EngineClient::urlBase() const {
  return host_.kind == EngineHost::Kind::Unix ? std::string(kUnixUrlBase) : "http://" + host_.address;
}

std::optional<EngineApiVersions> EngineClient::askApiVersions(const core::Context& context) {
  auto ping = http_.Do(context, net::Request{.method = "GET", .url = urlBase() + "/_ping"});
  // Only a ping without any answer ends the negotiation; the status isn't examined, and a missing
  // API-Version header leaves `newest` empty, which ChooseApiVersion maps to the fallback.
  if (!ping) return std::nullopt;
  EngineApiVersions offered{.newest = ping->headers.Get("API-Version").value_or(""), .minimum = ""};
  // The version document lies outside the versioned paths; an engine that does not give it has no known minimum.
  auto version = http_.Do(context, net::Request{.method = "GET", .url = urlBase() + "/version"});
  if (version && version->status == 200) {
    // With exceptions turned off, a body that isn't JSON yields a discarded value, which is not an
    // object, so the minimum just stays empty.
    const auto json = nlohmann::json::parse(version->body, nullptr, false);
    const auto minimum = json.is_object() ? json.find("MinAPIVersion") : json.end();
    if (minimum != json.end() && minimum->is_string()) offered.minimum = minimum->get<std::string>();
  }
  return offered;
}

std::string EngineClient::urlOf(const core::Context& context, const EngineRequest& request) {
  std::string url = urlBase();
  url += "/v" + ApiVersion(context) + request.path;
  if (const std::string query = request.query.Encode(); !query.empty()) url += "?" + query;
  return url;
}

// The common path of Send and Open: builds the message, sends it once and sorts the answer by
// status. Transport errors pass through unchanged, while answers of 300 and above become an
// EngineError.
core::Result<net::Response> EngineClient::exchange(const core::Context& context, const EngineRequest& request,
                                                   bool streamed) {
  net::Request message{.method = request.method, .url = urlOf(context, request), .headers = request.headers};
  if (request.body) {
    try {
      // dump() throws on strings that are not valid UTF-8; the catch turns that into an error
      // value, as callers expect from a Result.
      message.body = request.body->dump();
    } catch (const std::exception& error) {
      return std::unexpected(core::Errorf("failed to encode the request to %s: %s", request.path, error.what()));
    }
    message.headers.Set("Content-Type", "application/json");
  }
  // The message is passed without being moved because its URL is needed again for the error below.
  auto response = http_.Do(context, message, streamed ? net::BodyMode::Streamed : net::BodyMode::Buffered);
  if (!response) return std::unexpected(response.error());
  // Redirects are not followed, so a 3xx answer is no answer either (the engine redirects a path it cleaned).
  if (response->status < 300) return response;
  std::string body = std::move(response->body);
  // In streamed mode the error text is still unread in the stream. If reading it fails, the empty
  // body makes EngineError report the status and URL instead.
  if (response->stream) body = response->stream->ReadAll().value_or("");
  return std::unexpected(
      EngineError(response->status, response->headers.Get("Content-Type").value_or(""), body, message.url));
}

core::Result<std::string> EngineClient::Send(const core::Context& context, const EngineRequest& request) {
  auto response = exchange(context, request, false);
  if (!response) return std::unexpected(response.error());
  return std::move(response->body);
}

// An empty answer body is not valid JSON and becomes an error here, so calls whose answer carries
// no document belong with Send.
core::Result<nlohmann::json> EngineClient::SendJson(const core::Context& context, const EngineRequest& request) {
  auto body = Send(context, request);
  if (!body) return std::unexpected(body.error());
  auto json = nlohmann::json::parse(*body, nullptr, false);
  if (json.is_discarded()) {
    return std::unexpected(
        core::Errorf("failed to decode the answer to %s %s: invalid JSON", request.method, request.path));
  }
  return json;
}

// Success means only that the status was below 300; the caller owns the reader, and failures later
// in the body show up while reading it.
core::Result<std::unique_ptr<net::BodyReader>> EngineClient::Open(const core::Context& context,
                                                                  const EngineRequest& request) {
  auto response = exchange(context, request, true);
  if (!response) return std::unexpected(response.error());
  return std::move(response->stream);
}

core::Result<std::vector<ContainerSummary>> EngineClient::ContainerList(const core::Context& context,
                                                                        const Filters& filters, bool all) {
  EngineRequest request{.path = "/containers/json"};
  // Sent only when true; leaving it out keeps the engine's default of listing running containers.
  if (all) request.query.SetBool("all", true);
  request.query.SetFilters(filters);
  return GetJson<std::vector<ContainerSummary>>(*this, context, request, "container list");
}

// The id is checked before anything is sent, so a bad one costs no request. The answer body is
// dropped, as only success or failure matters; the other container and exec calls check their id
// the same way.
core::Result<void> EngineClient::ContainerRemove(const core::Context& context, std::string_view id,
                                                 const ContainerRemoveOptions& options) {
  auto segment = PathSegment(id);
  if (!segment) return std::unexpected(segment.error());
  EngineRequest request{.method = "DELETE", .path = "/containers/" + *segment};
  if (options.RemoveVolumes) request.query.SetBool("v", true);
  if (options.RemoveLinks) request.query.SetBool("link", true);
  if (options.Force) request.query.SetBool("force", true);
  auto sent = Send(context, request);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

core::Result<void> EngineClient::ContainerKill(const core::Context& context, std::string_view id,
                                               std::string_view signal) {
  auto segment = PathSegment(id);
  if (!segment) return std::unexpected(segment.error());
  EngineRequest request{.method = "POST", .path = "/containers/" + *segment + "/kill"};
  // The signal needs no escaping here, since Query::Encode escapes it when the URL is built.
  request.query.Set("signal", std::string(signal));
  auto sent = Send(context, request);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// Goes through Open and not Send because a followed log may not end while the container runs, so
// buffering the whole answer could wait without limit.
core::Result<std::unique_ptr<net::BodyReader>> EngineClient::ContainerLogs(const core::Context& context,
                                                                           std::string_view id,
                                                                           const ContainerLogsOptions& options) {
  auto segment = PathSegment(id);
  if (!segment) return std::unexpected(segment.error());
  EngineRequest request{.path = "/containers/" + *segment + "/logs"};
  if (options.ShowStdout) request.query.SetBool("stdout", true);
  if (options.ShowStderr) request.query.SetBool("stderr", true);
  if (options.Follow) request.query.SetBool("follow", true);
  if (options.Timestamps) request.query.SetBool("timestamps", true);
  return Open(context, request);
}

// First step of running a command: the id returned here goes to ExecStartAttached, and the same id
// serves ExecInspectById afterwards. Creating the instance doesn't start the command.
core::Result<std::string> EngineClient::ExecCreate(const core::Context& context, std::string_view container,
                                                   const ExecConfig& config) {
  auto segment = PathSegment(container);
  if (!segment) return std::unexpected(segment.error());
  const EngineRequest request{.method = "POST", .path = "/containers/" + *segment + "/exec", .body = config};
  auto created = SendJson(context, request);
  if (!created) return std::unexpected(created.error());
  // The key is checked before it is read because operator[] on a mutable JSON object would insert
  // a null for a missing key.
  if (!created->is_object() || !created->contains("Id") || !(*created)["Id"].is_string()) {
    return std::unexpected(core::Error("failed to decode the created exec instance: no id"));
  }
  return (*created)["Id"].get<std::string>();
}

core::Result<std::unique_ptr<net::BodyReader>> EngineClient::ExecStartAttached(const core::Context& context,
                                                                               std::string_view exec_id) {
  auto segment = PathSegment(exec_id);
  if (!segment) return std::unexpected(segment.error());
  // Without the Upgrade fields the engine answers 200 and streams the output until the command's
  // streams close, then closes the connection: the same bytes as the upgraded (101) answer, read
  // as an ordinary body with the client's time-outs and cancellation.
  const EngineRequest request{.method = "POST",
                              .path = "/exec/" + *segment + "/start",
                              .body = nlohmann::json{{"Detach", false}, {"Tty", false}}};
  return Open(context, request);
}

// An exit code exists only once the command has ended, so read the body from ExecStartAttached to
// its end before relying on it.
core::Result<ExecInspect> EngineClient::ExecInspectById(const core::Context& context, std::string_view exec_id) {
  auto segment = PathSegment(exec_id);
  if (!segment) return std::unexpected(segment.error());
  return GetJson<ExecInspect>(*this, context, EngineRequest{.path = "/exec/" + *segment + "/json"}, "exec instance");
}

}  // namespace mivra::docker
