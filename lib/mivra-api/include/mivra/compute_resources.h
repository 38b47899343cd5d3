// Compute resources: the virtualisation hosts the control plane manages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "mivra/storage.h"

namespace mivra {

class Client;

// Where a compute resource is in its life ("configure_network", "active", "failed", ...).
struct ComputeResourceStatus {
  std::int64_t Id = 0;
  std::string Name{};
};

// A compute resource as the API returns it.
struct ComputeResource {
  std::int64_t Id = 0;
  std::string Name{};
  std::string Host{};
  ComputeResourceStatus Status{};
};

// One step of installing the control plane's agent on a compute resource.
struct ComputeResourceInstallStep {
  std::int64_t Id = 0;
  std::int64_t ComputeResourceId = 0;
  std::string Title{};
  std::string Status{};  // "error" for a failed step
  std::string StatusText{};
  std::int64_t Progress = 0;
};

// A network interface of a compute resource.
struct ComputeResourceNetwork {
  std::string Id{};
  std::string Name{};
  std::string AddrConfType{};
  std::int64_t IpVersion = 0;
  std::string Ip{};
  std::string Mask{};
  std::int64_t MaskSize = 0;
};

// A new compute resource; empty fields are left out.
struct ComputerResourceCreateRequest {
  std::string Name{};
  std::string Host{};
  std::string Login{};
  std::int64_t Port = 0;  // SSH port
  std::string Type{};     // "lpass" (login and password) or "lkey" (login and private key)
  std::string Password{};
  std::string Key{};
  std::int64_t AgentPort = 0;
  std::vector<std::int64_t> IpBlocks{};   // IP block ids
  std::vector<std::int64_t> Locations{};  // location ids
};

// A new storage of a compute resource.
struct ComputeResourceStorageCreateRequest {
  std::int64_t TypeId = 0;
  std::string Path{};
  std::string ThinPool{};  // left out when empty
  bool IsAvailableForBalancing = false;
};

// The "compute_resources" endpoints.
class ComputeResourcesService {
 public:
  explicit ComputeResourcesService(Client& client) : client_(client) {}

  // Creates a compute resource; the control plane then installs its agent on the host.
  [[nodiscard]] core::Result<ComputeResource> Create(const core::Context& context,
                                                     const ComputerResourceCreateRequest& request) const;
  // The compute resource `id`.
  [[nodiscard]] core::Result<ComputeResource> Get(const core::Context& context, std::int64_t id) const;
  // The agent installation steps of the compute resource `id`.
  [[nodiscard]] core::Result<std::vector<ComputeResourceInstallStep>> InstallSteps(const core::Context& context,
                                                                                   std::int64_t id) const;
  // The network interfaces of the compute resource `id`.
  [[nodiscard]] core::Result<std::vector<ComputeResourceNetwork>> Networks(const core::Context& context,
                                                                           std::int64_t id) const;
  // Asks the control plane to set up the network `network_id` of the compute resource `id`.
  [[nodiscard]] core::Result<void> SetUpNetwork(const core::Context& context, std::int64_t id,
                                                const std::string& network_id) const;
  // The storages of the compute resource `id`.
  [[nodiscard]] core::Result<std::vector<Storage>> StorageList(const core::Context& context, std::int64_t id) const;
  // Adds a storage to the compute resource `id`.
  [[nodiscard]] core::Result<Storage> StorageCreate(const core::Context& context, std::int64_t id,
                                                    const ComputeResourceStorageCreateRequest& request) const;

 private:
  Client& client_;
};

}  // namespace mivra
