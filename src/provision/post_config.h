// The provisioning file: users, plans and compute resources that a control plane should have, read
// from YAML, validated, and created through the control plane's REST API.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "mivra/client.h"

namespace mivra::provision {

// A user to create, or to update when one with the same e-mail address exists.
struct User {
  std::string Password{};
  std::string Email{};
  std::string Status{};  // "active", "locked" or "suspended"
  std::int64_t LanguageId = 0;
  std::vector<std::string> Roles{};  // role names: ADMIN, CLIENT or any other role of the control plane
};

// A service plan, skipped when one of the same name exists.
struct Plan {
  std::int64_t Id = 0;  // not sent
  std::string Name{};
  mivra::PlanParams Params{};
  std::string StorageType{};
  std::string ImageFormat{};
  bool IsDefault = false;
  bool IsSnapshotsEnabled = false;
  bool IsVisible = false;
  mivra::PlanLimits Limits{};
  double TokenPerHour = 0;
  double TokenPerMonth = 0;
};

// A block of addresses of a compute resource, skipped when one of the same name exists.
struct IPBlock {
  std::string Name{};
  std::string Type{};  // "IPv4" or "IPv6"
  std::string Gateway{};
  std::string Netmask{};
  std::string Ns1{};
  std::string Ns2{};
  std::string From{};       // IPv4 range
  std::string To{};         // IPv4 range
  std::string Range{};      // IPv6 range
  std::int64_t Subnet = 0;  // IPv6 prefix length
};

// A storage of a compute resource.
struct Storage {
  std::string Path{};
  std::string Type{};  // "fb", "lvm" or "thinlvm"
  std::string ThinPool{};
};

// A virtualisation host; always created.
struct ComputeResource {
  std::string Name{};
  std::string Host{};
  std::string Login{};    // default "root"
  std::int64_t Port = 0;  // SSH port, default 22
  std::string Type{};     // "lpass" (login and password) or "lkey" (login and private key)
  std::string Password{};
  std::string Key{};
  std::int64_t AgentPort = 0;  // default 8080
  std::vector<IPBlock> IpBlocks{};
  std::vector<provision::Storage> Storage{};
  std::int64_t DBId = 0;  // the id the API gave the resource; filled by Run
};

// How often and how long Run waits on compute resources.
struct WaitSettings {
  std::chrono::milliseconds Interval{2000};        // between two status reads, the first one included
  std::chrono::milliseconds AgentLimit{600000};    // until every agent is installed
  std::chrono::milliseconds NetworkLimit{300000};  // until each network is set up
};

// The API's storage type ids by type name: fb 1, lvm 2, thinlvm 3.
const std::map<std::string, std::int64_t>& StorageTypeNameToID();

// The certificate file that installation writes, trusted beside the system's roots.
std::string DefaultCertificateFile();

// The provisioning file and the run that applies it.
class PostConfig {
 public:
  bool Apply = false;   // set by the program before a run
  std::string URL{};    // the API address including "/api/v1"
  std::string Email{};  // to log in with
  std::string Password{};
  std::vector<Plan> Plans{};
  std::vector<User> Users{};
  std::vector<ComputeResource> ComputeResources{};

  std::string CertificateFile = DefaultCertificateFile();
  WaitSettings Waits;

  // Checks the users, then the plans, then the compute resources, and fills the compute resources'
  // defaults; the first section with problems fails with all of its problems.
  core::Result<void> Validate();
  // Logs in, then adds the users, the plans and the compute resources; stops at the first failure.
  core::Result<void> Run(const core::Context& context);

 private:
  core::Result<void> login(const core::Context& context);

  std::shared_ptr<mivra::Client> client_;
};

// Reads the provisioning file at `path`; keys it does not know are ignored.
core::Result<PostConfig> ReadPostInstallConfig(const std::string& path);

}  // namespace mivra::provision
