/*
 * Serves a small REST API from memory over TLS, so that tests can drive a client against it and
 * then inspect what was sent and stored. The server's callback enters handle(), which records the
 * request, tries the queued canned answers, parses the JSON body, checks the token and hands the
 * path segments to route(). From there list(), create() and computeResource() read and change the
 * records. handle() keeps the mutex locked throughout, and the public accessors lock the same
 * mutex, so the private handlers must not call them. Provisioning advances by status reads, not by
 * time.
 */
#include "support/fake_control_plane.h"

#include <stdexcept>

#include "support/files.h"
#include "unit/net/net_test_support.h"

namespace mivra::testing {

using Json = nlohmann::ordered_json;

// Where a compute resource is on its way to "active".
struct FakeControlPlane::Resource {
  // Key into scripts_, looked up on each request, so a script set after the creation still takes
  // effect.
  std::string host;
  bool network_phase = false;  // set up of the network requested
  // Starts again at 0 when the network phase begins, so that each phase needs two reads to end.
  int reads = 0;               // status reads in the current phase
  std::string status = "installing";
};

namespace {

net::ServerResponse json(int status, const Json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump()};
}

// The body repeats the HTTP status as "http_code" beside the text.
net::ServerResponse message(int status, const std::string& text) {
  return json(status, {{"http_code", status}, {"message", text}});
}

// Keeps empty segments: "plans/" gives "plans" and "", and an empty path gives one empty segment,
// so the result has at least one element and route() may read segments[0] unchecked.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    segments.push_back(path.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return segments;
}

// Whether "METHOD path" fits the pattern, where a segment "*" stands for any one segment.
bool matches(const std::string& pattern, const std::string& request) {
  const std::vector<std::string> want = split(pattern);
  const std::vector<std::string> got = split(request);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != got[i]) return false;
  }
  return true;
}

// The whole text must be a number: "12ab" stops after two of four characters and gives no id. For
// text without digits or a number out of range std::stoll throws, which also ends as no id.
std::optional<std::int64_t> idOf(const std::string& text) {
  try {
    std::size_t used = 0;
    const std::int64_t id = std::stoll(text, &used);
    if (used == text.size()) return id;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The installation steps of a failed compute resource.
Json installSteps(std::int64_t id) {
  // Fixed steps with one error among them, sent whatever state the resource is in; only the
  // resource id varies.
  return Json::array({
      {{"id", 1},
       {"compute_resource_id", id},
       {"title", "Connect"},
       {"status", "done"},
       {"status_text", ""},
       {"progress", 100}},
      {{"id", 2},
       {"compute_resource_id", id},
       {"title", "Install agent"},
       {"status", "error"},
       {"status_text", "apt failed"},
       {"progress", 40}},
  });
}

}  // namespace

FakeControlPlane::FakeControlPlane() {
  const TestIdentity identity = MakeCertificate("mivra.example.com", "DNS:mivra.example.com");
  WriteFile(dir_ / "cert.crt", identity.certificate_pem);
  // Filled before the server starts, because the handler may run from then on. The fixed ids stay
  // clear of next_id_, which begins at 100.
  records_["roles"] = {{{"id", 1}, {"name", "ADMIN"}, {"is_default", false}, {"users_count", 1}},
                       {{"id", 2}, {"name", "CLIENT"}, {"is_default", true}, {"users_count", 0}},
                       {{"id", 3}, {"name", "RESELLER"}, {"is_default", false}, {"users_count", 0}}};
  net::ServerOptions options;
  options.tls = net::TlsIdentity{identity.certificate_pem, identity.key_pem};
  // The handler keeps a pointer to this object, which therefore must neither move nor be copied
  // while the server runs.
  auto server = net::HttpServer::Start(options, [this](const net::ServerRequest& request) { return handle(request); });
  if (!server) throw std::runtime_error(server.error().Message());
  server_ = std::move(*server);
}

// Members are destroyed in reverse order of declaration, so server_, declared last, goes before
// the mutex and the maps its handler uses. Keep it last.
FakeControlPlane::~FakeControlPlane() = default;

std::string FakeControlPlane::Url() const { return "https://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1"; }

std::string FakeControlPlane::CertificateFile() const { return dir_ / "cert.crt"; }

// A further call for the same method and path appends to the queue instead of replacing it. `path`
// is written without "/api/v1/", as handle() compares it after cutting that prefix.
void FakeControlPlane::Inject(const std::string& method, const std::string& path, std::vector<CannedAnswer> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = injected_[method + " " + path];
  queue.insert(queue.end(), answers.begin(), answers.end());
}

void FakeControlPlane::Script(const std::string& host, HostScript script) {
  std::lock_guard lock(mutex_);
  scripts_[host] = script;
}

// Bypasses handle(), so the addition does not show up in Requests(). Ids come from the one counter
// that all created records share.
std::int64_t FakeControlPlane::AddUser(const std::string& email) {
  std::lock_guard lock(mutex_);
  const std::int64_t id = next_id_++;
  records_["users"].push_back({{"id", id}, {"email", email}, {"status", "active"}});
  return id;
}

// `size` must be at least 1, since list() divides by it.
void FakeControlPlane::SetPageSize(std::size_t size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}

std::vector<RecordedRequest> FakeControlPlane::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Takes no lock itself: Requests() locks and returns a copy, and locking the non-recursive mutex
// here as well would deadlock.
std::vector<Json> FakeControlPlane::Bodies(const std::string& method, const std::string& path) const {
  std::vector<Json> bodies;
  for (const RecordedRequest& request : Requests()) {
    if (request.method == method && request.path == path) bodies.push_back(Json::parse(request.body));
  }
  return bodies;
}

// Compute resources appear here with the status they were created with; their progress is kept in
// resources_ and merged in only when one is read over HTTP.
std::vector<Json> FakeControlPlane::Records(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(kind);
  return found == records_.end() ? std::vector<Json>{} : found->second;
}

net::ServerResponse FakeControlPlane::handle(const net::ServerRequest& request) {
  constexpr std::string_view kPrefix = "/api/v1/";
  const std::size_t query_start = request.target.find('?');
  std::string path = request.target.substr(0, query_start);
  if (!path.starts_with(kPrefix)) return message(404, "no route");
  path.erase(0, kPrefix.size());

  std::lock_guard lock(mutex_);
  // Recorded before anything below can answer, so requests that get a canned answer, a 400 or a
  // 401 are in Requests() too. Paths outside the prefix were turned away earlier and are not.
  requests_.push_back({request.method, path,
                       query_start == std::string::npos ? "" : request.target.substr(query_start + 1), request.body,
                       request.headers.Get("Authorization").value_or(""),
                       request.headers.Get("User-Agent").value_or("")});
  for (auto& [pattern, queue] : injected_) {
    if (queue.empty() || !matches(pattern, request.method + " " + path)) continue;
    // Copied out before the erase, which would leave a reference into the queue pointing at
    // something else. The answer goes out ahead of JSON parsing and the token check, so login can
    // be made to fail as well.
    const CannedAnswer answer = queue.front();
    queue.erase(queue.begin());
    return {answer.status, {}, answer.body};
  }
  Json body;
  if (!request.body.empty()) {
    try {
      body = Json::parse(request.body);
    } catch (const Json::exception&) {
      return message(400, "malformed JSON");
    }
  }
  // Must come before the token check, as a client has no token until this answers.
  if (path == "auth/login" && request.method == "POST") {
    if (body.value("email", "") != kEmail || body.value("password", "") != kPassword)
      return message(401, "Invalid credentials.");
    return json(
        200,
        {{"data",
          {{"credentials", {{"access_token", kToken}, {"token_type", "Bearer"}, {"expires_at", "2030-01-01 00:00:00"}}},
           {"user", {{"id", 1}, {"email", kEmail}}}}}});
  }
  // A missing header compares unequal to the expected text, so it gets the same 401 as a wrong
  // token.
  if (request.headers.Get("Authorization") != std::string("Bearer ") + kToken) return message(401, "Unauthenticated.");
  return route(request.method, split(path), body);
}

net::ServerResponse FakeControlPlane::route(const std::string& method, const std::vector<std::string>& segments,
                                            const Json& body) {
  const std::string& kind = segments[0];
  const bool collection = kind == "roles" || kind == "users" || kind == "plans" || kind == "ip_blocks";
  if (segments.size() == 1 && collection && method == "GET") return list(kind);
  // Roles can be listed but not created. Compute resources are the reverse: they can be created,
  // while a GET without an id falls through to the 404 below.
  if (segments.size() == 1 && kind != "roles" && collection && method == "POST") return create(kind, body);
  if (segments.size() == 1 && kind == "compute_resources" && method == "POST") return create(kind, body);

  const auto id = segments.size() >= 2 ? idOf(segments[1]) : std::nullopt;
  if (!id) return message(404, "Not found.");
  if (kind == "users" && segments.size() == 2 && method == "PUT") {
    for (Json& user : records_["users"]) {
      if (user["id"] != *id) continue;
      // Merges key by key: fields in the body replace or extend the user's, and the others keep
      // their values.
      for (const auto& [key, value] : body.items()) user[key] = value;
      return json(200, {{"data", user}});
    }
    return message(404, "User not found.");
  }
  if (kind == "storages" && segments.size() == 2 && method == "DELETE") {
    auto& storages = records_["storages"];
    const auto erased = std::erase_if(storages, [&](const Json& storage) { return storage["id"] == *id; });
    return erased == 0 ? message(404, "Storage not found.") : net::ServerResponse{204, {}, ""};
  }
  if (kind == "compute_resources") {
    return computeResource(method, *id, segments.size() > 2 ? segments[2] : "", body);
  }
  return message(404, "Not found.");
}

net::ServerResponse FakeControlPlane::list(const std::string& kind) {
  const std::vector<Json>& all = records_[kind];
  // An explicit array, so that a list without records is sent as [] and not as null.
  Json page = Json::array();
  for (std::size_t i = 0; i < all.size() && i < page_size_; ++i) page.push_back(all[i]);
  // Rounds up: 5 records at page size 2 give (5 + 2 - 1) / 2 = 3 pages, with "total" 5 and "to" 2.
  // An empty list still counts as one page.
  const std::size_t pages = all.empty() ? 1 : (all.size() + page_size_ - 1) / page_size_;
  const std::string path = "https://127.0.0.1/api/v1/" + kind;
  return json(200, {{"data", page},
                    {"links",
                     {{"first", path + "?page=1"},
                      {"last", path + "?page=" + std::to_string(pages)},
                      {"prev", nullptr},
                      {"next", pages > 1 ? Json(path + "?page=2") : Json(nullptr)}}},
                    {"meta",
                     {{"current_page", 1},
                      {"from", 1},
                      {"last_page", pages},
                      {"path", path},
                      {"per_page", page_size_},
                      {"to", page.size()},
                      {"total", all.size()}}}});
}

// Takes the record by value to complete it. With a fresh counter, the first compute resource gets
// id 100 and its own storage 101.
net::ServerResponse FakeControlPlane::create(const std::string& kind, Json record) {
  const std::int64_t id = next_id_++;
  record["id"] = id;
  if (kind == "compute_resources") {
    const std::string host = record.value("host", "");
    auto resource = std::make_shared<Resource>();
    resource->host = host;
    resources_[id] = resource;
    record["status"] = {{"id", 1}, {"name", resource->status}};
    // A new compute resource comes with a storage of its own, which provisioning replaces.
    records_["storages"].push_back(
        {{"id", next_id_++}, {"compute_resource_id", id}, {"path", "/var/lib/mivra/default"}, {"type_id", 1}});
  }
  records_[kind].push_back(record);
  return json(201, {{"data", record}});
}

net::ServerResponse FakeControlPlane::computeResource(const std::string& method, std::int64_t id,
                                                      const std::string& action, const Json& body) {
  const auto found = resources_.find(id);
  if (found == resources_.end()) return message(404, "Compute resource not found.");
  Resource& resource = *found->second;
  // A host without a script gets a default one here, in which both phases succeed.
  const HostScript script = scripts_[resource.host];

  if (action.empty() && method == "GET") {
    // The first read of a phase shows it still running and the second ends it. If both succeed,
    // the reads give "installing", "configure_network", then after setup_network
    // "configuring_network", "active". NeverEnds matches neither case below, so the status stays
    // as it is.
    if (++resource.reads >= 2) {
      const PhaseEnd end = resource.network_phase ? script.network : script.agent;
      if (end == PhaseEnd::Succeeds) resource.status = resource.network_phase ? "active" : "configure_network";
      if (end == PhaseEnd::Fails) resource.status = "failed";
    }
    // Works on a copy, so the current status goes into the answer and not into the stored record.
    for (Json record : records_["compute_resources"]) {
      if (record["id"] != id) continue;
      record["status"] = {{"id", 2}, {"name", resource.status}};
      return json(200, {{"data", record}});
    }
  }
  if (action == "install_steps" && method == "GET") return json(200, {{"data", installSteps(id)}});
  if (action == "networks" && method == "GET") {
    Json networks = Json::array();
    if (!script.no_networks) {
      networks.push_back({{"id", "net-" + std::to_string(id)},
                          {"name", "eth0"},
                          {"addr_conf_type", "static"},
                          {"ip_version", 4},
                          {"ip", "192.0.2.10"},
                          {"mask", "255.255.255.0"},
                          {"mask_size", 24}});
    }
    return json(200, {{"data", networks}});
  }
  if (action == "setup_network" && method == "POST") {
    // The id must be the one the networks list gives for this resource, "net-100" for resource
    // 100; another resource's network is refused.
    if (body.value("id", "") != "net-" + std::to_string(id)) return message(422, "Unknown network.");
    resource.network_phase = true;
    // Without this reset the reads of the agent phase would still count, and the next read could
    // end the network phase at once.
    resource.reads = 0;
    resource.status = "configuring_network";
    return json(200, Json::object());
  }
  if (action == "storages" && method == "GET") {
    Json storages = Json::array();
    // Storages of all compute resources share one list and are told apart by this field.
    for (const Json& storage : records_["storages"]) {
      if (storage["compute_resource_id"] == id) storages.push_back(storage);
    }
    return json(200, {{"data", storages}});
  }
  if (action == "storages" && method == "POST") {
    Json storage = body;
    // Set after copying the body, so these two values win over any the client sent.
    storage["id"] = next_id_++;
    storage["compute_resource_id"] = id;
    records_["storages"].push_back(storage);
    return json(201, {{"data", storage}});
  }
  return message(404, "Not found.");
}

}  // namespace mivra::testing
