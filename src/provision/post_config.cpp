/*
 * Turns the YAML provisioning file into a PostConfig and checks its contents.
 * ReadPostInstallConfig asks for each top-level key, and the convert specialisations decode the
 * nested records through the same read helper, so a bad value at any depth surfaces as a YAML
 * exception that is caught in one place. Reading does not validate. Validate is a separate step
 * that also writes defaults into the compute resources, so it has to come before Run for those
 * defaults to reach the API. Its check functions append to a list of messages, which sectionResult
 * turns into one error per section.
 */
#include "provision/post_config.h"

#include <yaml-cpp/yaml.h>

#include <map>

#include "config/config.h"
#include "core/files.h"
#include "core/go_format.h"

namespace mivra::provision {
namespace {

// Sets `field` from `node[key]` when the key is present and not null.
template <class T>
void read(const YAML::Node& node, const char* key, T& field) {
  // The node is const, so looking up an absent key yields an invalid node instead of adding the
  // key. The child is tested before IsNull because IsNull throws on an invalid node. An absent key
  // and a key without a value both leave the field as it was, for example Port at 0, which
  // checkComputeResource later replaces.
  const YAML::Node child = node[key];
  // A value that does not fit T, such as a word where a number belongs, makes as throw, and that
  // ends the whole read.
  if (child && !child.IsNull()) field = child.as<T>();
}

}  // namespace
}  // namespace mivra::provision

// Decoding of the provisioning file's records: present keys set fields, other keys are ignored.
namespace YAML {

using mivra::provision::read;

// When decode returns false, as throws, so a scalar or a list in place of the map fails the read
// instead of leaving defaults. The specialisation has to be declared before the one for Plan,
// whose decode converts this type.
template <>
struct convert<mivra::PlanParams> {
  static bool decode(const Node& node, mivra::PlanParams& params) {
    if (!node.IsMap()) return false;
    read(node, "disk", params.Disk);
    read(node, "ram", params.Ram);
    read(node, "vcpu", params.Vcpu);
    return true;
  }
};

template <>
struct convert<mivra::PlanLimit> {
  static bool decode(const Node& node, mivra::PlanLimit& limit) {
    if (!node.IsMap()) return false;
    read(node, "is_enabled", limit.IsEnabled);
    read(node, "limit", limit.Limit);
    return true;
  }
};

template <>
struct convert<mivra::PlanLimits> {
  // Each limit is a map of its own: total_iops with is_enabled true and limit 500 sets both
  // members of TotalIops and leaves TotalBytes untouched.
  static bool decode(const Node& node, mivra::PlanLimits& limits) {
    if (!node.IsMap()) return false;
    read(node, "total_bytes", limits.TotalBytes);
    read(node, "total_iops", limits.TotalIops);
    return true;
  }
};

template <>
struct convert<mivra::provision::User> {
  static bool decode(const Node& node, mivra::provision::User& user) {
    if (!node.IsMap()) return false;
    read(node, "password", user.Password);
    read(node, "email", user.Email);
    read(node, "status", user.Status);
    read(node, "language_id", user.LanguageId);
    // A vector field needs a YAML sequence, so a single role written as a plain scalar fails the
    // read.
    read(node, "roles", user.Roles);
    return true;
  }
};

template <>
struct convert<mivra::provision::Plan> {
  static bool decode(const Node& node, mivra::provision::Plan& plan) {
    if (!node.IsMap()) return false;
    read(node, "id", plan.Id);
    read(node, "name", plan.Name);
    read(node, "params", plan.Params);
    read(node, "storage_type", plan.StorageType);
    read(node, "image_format", plan.ImageFormat);
    read(node, "is_default", plan.IsDefault);
    read(node, "is_snapshots_enabled", plan.IsSnapshotsEnabled);
    read(node, "is_visible", plan.IsVisible);
    read(node, "limits", plan.Limits);
    read(node, "token_per_hour", plan.TokenPerHour);
    read(node, "token_per_month", plan.TokenPerMonth);
    return true;
  }
};

template <>
struct convert<mivra::provision::IPBlock> {
  static bool decode(const Node& node, mivra::provision::IPBlock& block) {
    if (!node.IsMap()) return false;
    read(node, "name", block.Name);
    read(node, "type", block.Type);
    read(node, "gateway", block.Gateway);
    read(node, "netmask", block.Netmask);
    read(node, "ns_1", block.Ns1);
    read(node, "ns_2", block.Ns2);
    read(node, "from", block.From);
    read(node, "to", block.To);
    read(node, "range", block.Range);
    read(node, "subnet", block.Subnet);
    return true;
  }
};

template <>
struct convert<mivra::provision::Storage> {
  static bool decode(const Node& node, mivra::provision::Storage& storage) {
    if (!node.IsMap()) return false;
    read(node, "path", storage.Path);
    read(node, "type", storage.Type);
    read(node, "thin_pool", storage.ThinPool);
    return true;
  }
};

template <>
struct convert<mivra::provision::ComputeResource> {
  static bool decode(const Node& node, mivra::provision::ComputeResource& resource) {
    if (!node.IsMap()) return false;
    read(node, "name", resource.Name);
    read(node, "host", resource.Host);
    read(node, "login", resource.Login);
    read(node, "port", resource.Port);
    read(node, "type", resource.Type);
    read(node, "password", resource.Password);
    read(node, "key", resource.Key);
    read(node, "agent_port", resource.AgentPort);
    // Both lists are decoded element by element through the convert specialisations above, which
    // is why those come first. DBId has no key here, as its value comes from the API during Run.
    read(node, "ip_blocks", resource.IpBlocks);
    read(node, "storage", resource.Storage);
    return true;
  }
};

}  // namespace YAML

namespace mivra::provision {
namespace {

// Accepted user statuses, printed as map[active:{} ...].
const std::map<std::string, std::string> kUserStatuses = {{"active", "{}"}, {"locked", "{}"}, {"suspended", "{}"}};
// Accepted compute resource types.
const std::map<std::string, std::string> kComputeResourceTypes = {{"lpass", "for login and password"},
                                                                  {"lkey", "for login and private key"}};
// Accepted IP block types.
const std::map<std::string, std::string> kIPBlockTypes = {{"IPv4", "for IPv4 blocks"}, {"IPv6", "for IPv6 blocks"}};

constexpr std::int64_t kDefaultAgentPort = 8080;
constexpr std::int64_t kDefaultSshPort = 22;
constexpr std::string_view kDefaultLogin = "root";

// The problems of one user.
void checkUser(std::size_t index, const User& user, std::vector<std::string>& problems) {
  if (user.Email.empty()) problems.push_back(core::Sprintf("user %d field \"email\" is empty", index));
  // An absent status stays empty, and the empty string is not in the table, so it is rejected here
  // with the same message as an unknown one.
  if (!kUserStatuses.contains(user.Status)) {
    problems.push_back(core::Sprintf("user %d field \"status\" value %q is not supported, supported values are: %s",
                                     index, user.Status, kUserStatuses));
  }
  if (user.Roles.empty()) {
    problems.push_back(core::Sprintf(
        "user %d field \"roles\" is empty, supported values are: ADMIN, CLIENT or name of any other role", index));
  }
}

// The problems of one plan.
void checkPlan(std::size_t index, const Plan& plan, std::vector<std::string>& problems) {
  // Each entry pairs the outcome of a test with the field name to print, so one loop gives a
  // separate message per empty field. The index counts from 0: a first plan without name and
  // storage_type yields two problems for plan 0.
  const std::pair<bool, const char*> fields[] = {{plan.Name.empty(), "name"},
                                                 {plan.StorageType.empty(), "storage_type"},
                                                 {plan.ImageFormat.empty(), "image_format"}};
  for (const auto& [empty, name] : fields) {
    if (empty) problems.push_back(core::Sprintf("plan %d empty field %q", index, name));
  }
  const std::pair<bool, const char*> params[] = {
      {plan.Params.Disk == 0, "disk"}, {plan.Params.Vcpu == 0, "vcpu"}, {plan.Params.Ram == 0, "ram"}};
  for (const auto& [empty, name] : params) {
    if (empty) problems.push_back(core::Sprintf("plan %d empty param field %q", index, name));
  }
}

// Every problem of an IP block, in one error.
core::Result<void> checkIPBlock(const IPBlock& block) {
  // Problems are collected rather than returned one at a time, so a single run shows everything to
  // correct in the block.
  std::vector<std::string> problems;
  auto require = [&problems](const std::string& value, const char* name) {
    if (value.empty()) problems.push_back(core::Sprintf("field %q is empty", name));
  };
  require(block.Name, "name");
  require(block.Gateway, "gateway");
  require(block.Ns1, "ns1");
  require(block.Ns2, "ns2");
  if (!kIPBlockTypes.contains(block.Type)) {
    problems.push_back(
        core::Sprintf("field \"type\" value %q is not supported, supported values are: %s", block.Type, kIPBlockTypes));
  }
  // The two types describe their addresses differently, so each requires only its own fields. A
  // block of an unknown type gets the type message above and neither group of checks.
  if (block.Type == "IPv4") {
    require(block.Netmask, "netmask");
    require(block.From, "from");
    require(block.To, "to");
  }
  if (block.Type == "IPv6") {
    require(block.Range, "range");
    if (block.Subnet == 0) problems.push_back("field \"subnet\" is empty");
  }
  if (problems.empty()) return {};
  std::string joined;
  // The separator depends on whether text is already there, so none leads or trails. Two problems
  // become: field "gateway" is empty, field "ns1" is empty.
  for (const std::string& problem : problems) joined += (joined.empty() ? "" : ", ") + problem;
  return std::unexpected(core::Errorf("ip block isn't valid: %s", joined));
}

// The first problem of a storage.
core::Result<void> checkStorage(const Storage& storage) {
  if (!StorageTypeNameToID().contains(storage.Type)) {
    std::map<std::string, std::string> table;
    // The ids are turned into strings so that the message prints the same kind of table as the
    // other checks do.
    for (const auto& [name, id] : StorageTypeNameToID()) table[name] = std::to_string(id);
    return std::unexpected(core::Errorf("type %q is not supported, supported types: %v", storage.Type, table));
  }
  // This comes before the path check and returns at once, so a thinlvm storage lacking both values
  // reports only thin_pool.
  if (storage.Type == "thinlvm" && storage.ThinPool.empty()) {
    return std::unexpected(core::Errorf("type %q, but field \"thin_pool\" is empty", storage.Type));
  }
  if (storage.Path.empty()) return std::unexpected(core::Error("field \"path\" is empty"));
  return {};
}

// The problems of one compute resource; fills its defaults.
void checkComputeResource(std::size_t index, ComputeResource& resource, std::vector<std::string>& problems) {
  const std::pair<bool, const char*> fields[] = {
      {resource.Name.empty(), "name"}, {resource.Host.empty(), "host"}, {resource.Type.empty(), "type"}};
  for (const auto& [empty, name] : fields) {
    if (empty) problems.push_back(core::Sprintf("compute resource %d empty field %q", index, name));
  }
  // An empty type is caught twice, once as an empty field above and once here as an unsupported
  // value.
  if (!kComputeResourceTypes.contains(resource.Type)) {
    problems.push_back(
        core::Sprintf("compute resource %d field \"type\" value %q is not supported, supported values are: %s", index,
                      resource.Type, kComputeResourceTypes));
  }
  if (resource.Type == "lpass" && resource.Password.empty()) {
    problems.push_back(core::Sprintf("compute resource %d empty field \"password\"", index));
  }
  if (resource.Type == "lkey" && resource.Key.empty()) {
    problems.push_back(core::Sprintf("compute resource %d empty field \"key\"", index));
  }
  // Zero and empty stand for "not given", so an explicit 0 in the file gets the default as well.
  // The defaults are written even when this resource has problems, and a second Validate leaves
  // them unchanged.
  if (resource.AgentPort == 0) resource.AgentPort = kDefaultAgentPort;
  if (resource.Port == 0) resource.Port = kDefaultSshPort;
  if (resource.Login.empty()) resource.Login = kDefaultLogin;
  // Each block contributes at most one entry, since checkIPBlock has already joined its problems;
  // the entry carries both indexes, so block 1 of resource 0 can be found in the file.
  for (std::size_t j = 0; j < resource.IpBlocks.size(); ++j) {
    if (auto checked = checkIPBlock(resource.IpBlocks[j]); !checked) {
      problems.push_back(core::Sprintf("compute resource %d ip block %d: %w", index, j, checked.error()));
    }
  }
  for (std::size_t k = 0; k < resource.Storage.size(); ++k) {
    if (auto checked = checkStorage(resource.Storage[k]); !checked) {
      problems.push_back(core::Sprintf("compute resource %d storage %d: %w", index, k, checked.error()));
    }
  }
}

// The section's error when it has problems.
core::Result<void> sectionResult(std::string_view format, const std::vector<std::string>& problems) {
  // The format must hold one verb, which receives the whole list.
  if (problems.empty()) return {};
  return std::unexpected(core::Errorf(format, problems));
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// and iterators into it stay valid. The language makes that first initialisation happen once even
// when calls overlap. checkStorage uses the names, and the storage step of Run sends the ids.
const std::map<std::string, std::int64_t>& StorageTypeNameToID() {
  static const std::map<std::string, std::int64_t> table = {{"fb", 1}, {"lvm", 2}, {"thinlvm", 3}};
  return table;
}

// This is the default initialiser of PostConfig::CertificateFile, so the configuration defaults
// are consulted each time a PostConfig is constructed without another value for it.
std::string DefaultCertificateFile() { return config::GetDefaults().GetCertKeyPair().CertFilePath; }

// One list serves all three sections: a section with problems returns, so the list is empty again
// whenever the next one starts. Compute resource defaults are therefore filled only after users
// and plans have passed.
core::Result<void> PostConfig::Validate() {
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < Users.size(); ++i) checkUser(i, Users[i], problems);
  if (auto users = sectionResult("failed to validate users: %s", problems); !users) return users;
  for (std::size_t i = 0; i < Plans.size(); ++i) checkPlan(i, Plans[i], problems);
  if (auto plans = sectionResult("failed to validate plans: %s", problems); !plans) return plans;
  for (std::size_t i = 0; i < ComputeResources.size(); ++i) checkComputeResource(i, ComputeResources[i], problems);
  return sectionResult("failed to validate compute resources: %s", problems);
}

// The result is decoded but not validated, and its compute resources do not have their defaults
// yet.
core::Result<PostConfig> ReadPostInstallConfig(const std::string& path) {
  auto text = core::ReadFile(path, core::kMaxYamlFileSize);
  if (!text) return std::unexpected(text.error());
  PostConfig config;
  try {
    const YAML::Node document = YAML::Load(*text);
    // An empty file, or one holding only comments or null, loads as a null node and is reported as
    // EOF instead of giving an empty configuration.
    if (!document.IsDefined() || document.IsNull()) return std::unexpected(core::Error("EOF"));
    // Throwing here sends a wrong top-level type through the handler below, so it is reported with
    // its position like a bad nested value.
    if (!document.IsMap()) throw YAML::TypedBadConversion<PostConfig>(document.Mark());
    read(document, "apply", config.Apply);
    read(document, "url", config.URL);
    read(document, "email", config.Email);
    read(document, "password", config.Password);
    read(document, "plans", config.Plans);
    read(document, "users", config.Users);
    read(document, "compute_resources", config.ComputeResources);
  } catch (const YAML::Exception& failure) {
    return std::unexpected(core::Error(failure.what()));
  }
  return config;
}

}  // namespace mivra::provision
