// Service plans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace mivra {

class Client;

// A plan as the API returns it.
struct Plan {
  std::int64_t Id = 0;
  std::string Name{};
};

// The size of a plan's servers.
struct PlanParams {
  std::int64_t Disk = 0;
  std::int64_t Ram = 0;
  std::int64_t Vcpu = 0;
};

// One limit of a plan and whether it applies.
struct PlanLimit {
  bool IsEnabled = false;
  std::int64_t Limit = 0;
};

// The disk limits of a plan.
struct PlanLimits {
  PlanLimit TotalBytes{};
  PlanLimit TotalIops{};
};

// A new plan; every field is sent.
struct PlanCreateRequest {
  std::string Name{};
  PlanParams Params{};
  std::string StorageType{};
  std::string ImageFormat{};
  PlanLimits Limits{};
  double TokensPerHour = 0;
  double TokensPerMonth = 0;
  double Position = 0;
  bool IsVisible = false;
  bool IsDefault = false;
  bool IsSnapshotsEnabled = false;
  bool IsBackupAvailable = false;
  double BackupPrice = 0;
};

// The "plans" endpoints.
class PlansService {
 public:
  explicit PlansService(Client& client) : client_(client) {}

  // The first page of plans.
  [[nodiscard]] core::Result<std::vector<Plan>> List(const core::Context& context) const;
  // Creates a plan.
  [[nodiscard]] core::Result<Plan> Create(const core::Context& context, const PlanCreateRequest& request) const;

 private:
  Client& client_;
};

}  // namespace mivra
