// Blocks of IP addresses that compute resources hand out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace mivra {

class Client;

// An IP block as the API returns it.
struct IPBlock {
  std::int64_t Id = 0;
  std::string Name{};
};

// A new IP block: an IPv4 range ("from", "to") or an IPv6 range and prefix length.
struct IPBlockCreateRequest {
  std::vector<std::int64_t> ComputeResources{};  // left out when empty
  std::string Name{};
  std::string Type{};  // "IPv4" or "IPv6"
  std::string Gateway{};
  std::string Ns1{};
  std::string Ns2{};
  std::string Netmask{};
  std::string From{};
  std::string To{};
  std::string Range{};
  std::int64_t Subnet = 0;
};

// The "ip_blocks" endpoints.
class IPBlocksService {
 public:
  explicit IPBlocksService(Client& client) : client_(client) {}

  // The first page of IP blocks.
  [[nodiscard]] core::Result<std::vector<IPBlock>> List(const core::Context& context) const;
  // Creates an IP block.
  [[nodiscard]] core::Result<IPBlock> Create(const core::Context& context, const IPBlockCreateRequest& request) const;

 private:
  Client& client_;
};

}  // namespace mivra
