/*
 * Applies a provisioning file to a control plane through its REST client. Run logs in, which
 * creates the client the later steps use, and then handles users, plans and compute resources one
 * after another. Compute resources are all created first, and then pass through three phases,
 * agent installation, network set-up and storage, each handling the resources concurrently and
 * ending before the next begins. A failure stops the run without undoing what was already created.
 * On a repeated run users are updated and plans and IP blocks of the same name are kept, while
 * compute resources are created again.
 */
#include <algorithm>
#include <cctype>
#include <functional>

#include "core/go_format.h"
#include "core/logger.h"
#include "core/task_group.h"
#include "provision/post_config.h"

namespace mivra::provision {
namespace {

using namespace std::chrono_literals;
using core::Clock;

// The limit of one step that reads and writes through the API.
constexpr auto kRequestDeadline = 35s;
// Location ids of every new compute resource.
const std::vector<std::int64_t> kLocations = {1};

// The program logger as the API client's logger.
class ProgramLogger final : public mivra::Logger {
 public:
  // The program logger is looked up for each message instead of being held, so this object has no
  // state of its own.
  void Debug(const std::string& message) override { logger::Get().Log(logger::Level::Debug, message); }
  void Warning(const std::string& message) override { logger::Get().Log(logger::Level::Warning, message); }
  void Error(const std::string& message) override { logger::Get().Log(logger::Level::Error, message); }
};

// Checks the syntax of a URL as `parse "<url>": <reason>`; relative references are left to the request.
core::Result<std::string> parseUrl(const std::string& text) {
  // The whole URL is quoted in each failure, with only the reason differing.
  auto fail = [&text](const std::string& reason) {
    return std::unexpected(core::Errorf("parse %q: %s", text, reason));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The conversion to unsigned matters: where char is signed, bytes from 0x80 up would be
    // negative, pass as less than 0x20 and be rejected as control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return fail("net/url: invalid control character in URL");
    // The length test comes first so that the two digits are read only when they exist. For the
    // text a%4, i is 1 and i + 2 equals the size 3, so it fails and the message quotes the escape
    // as "%4".
    if (text[i] == '%' && (i + 2 >= text.size() || std::isxdigit(static_cast<unsigned char>(text[i + 1])) == 0 ||
                           std::isxdigit(static_cast<unsigned char>(text[i + 2])) == 0)) {
      return fail(core::Sprintf("invalid URL escape %q", text.substr(i, 3)));
    }
  }
  if (text.starts_with(':')) return fail("missing protocol scheme");
  if (const std::size_t scheme_end = text.find("://"); scheme_end != std::string::npos) {
    // The authority runs from after "://" to the first slash, question mark or hash. Without any
    // of these authority_end is npos, and substr cuts the resulting huge count to the end of the
    // text.
    const std::size_t authority_end = text.find_first_of("/?#", scheme_end + 3);
    const std::string authority = text.substr(scheme_end + 3, authority_end - scheme_end - 3);
    const std::size_t colon = authority.rfind(':');
    // The last colon starts a port only if no closing bracket follows it. In [::1] the last colon
    // lies inside the brackets, so there is no port; in [::1]:443 the port is 443. An authority of
    // host:80a fails with ":80a" quoted, and an empty port after the colon is accepted.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
      const std::string port = authority.substr(colon + 1);
      if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(core::Sprintf("invalid port %q after host", authority.substr(colon)));
      }
    }
  }
  return text;
}

// Runs `task` on every item at once and returns the first failure once all have ended.
template <class Item>
core::Result<void> forEachConcurrently(const std::vector<Item>& items,
                                       const std::function<core::Result<void>(const Item&)>& task) {
  core::TaskGroup group;
  // The closures hold references to the task and to elements of items. That works because Wait
  // returns only after the tasks have ended; items must not be resized meanwhile.
  for (const Item& item : items) group.Go([&task, &item] { return task(item); });
  return group.Wait();
}

// How a wait on a compute resource ended without an error.
enum class WaitEnd { Reached, LimitReached };

// Calls `check` every `interval`, the first time one interval after the start, until it says the state is
// reached, fails, or `limit` passes. An ended context fails with the context's error.
core::Result<WaitEnd> waitFor(const core::Context& context, Clock::duration interval, Clock::duration limit,
                              const std::function<core::Result<bool>()>& check) {
  // The end is fixed before the first sleep, so that sleep counts towards the limit: with an
  // interval of 2 s and a limit of 600 s, about 598 s remain for Poll. The minimum keeps an
  // interval longer than the limit from overshooting it.
  const auto give_up = Clock::now() + limit;
  std::optional<core::Error> failure;
  if (!context.SleepFor(std::min(interval, limit))) return std::unexpected(*context.Err());
  // The polled function can only answer yes or no, so an error from check is stored in failure and
  // answered with true to end the polling.
  const core::PollOutcome outcome = core::Poll(context, interval, give_up - Clock::now(), [&] {
    auto reached = check();
    if (!reached) failure = reached.error();
    return !reached || *reached;
  });
  // The stored error has to be looked at before the outcome, because a failed check ended the
  // polling in the same way as a reached state.
  if (failure) return std::unexpected(*failure);
  if (outcome == core::PollOutcome::ContextDone) return std::unexpected(*context.Err());
  return outcome == core::PollOutcome::Satisfied ? WaitEnd::Reached : WaitEnd::LimitReached;
}

// The install steps of a failed resource in the default printed form: [{id cr title status text progress} ...].
std::string formatSteps(const std::vector<mivra::ComputeResourceInstallStep>& steps) {
  // Lists every step, not only the failed ones. A step with id 1, resource 5, title Network,
  // status error, text timeout and progress 40 prints as {1 5 Network error timeout 40}.
  std::vector<std::string> shown;
  for (const auto& step : steps) {
    shown.push_back(core::Sprintf("{%d %d %s %s %s %d}", step.Id, step.ComputeResourceId, step.Title, step.Status,
                                  step.StatusText, step.Progress));
  }
  return core::FormatList(shown);
}

// Role names are resolved to ids before any write, so an unknown role fails the user without a
// partial change. The first listed user with the same e-mail is updated, otherwise one is created.
// The list, the role lookups and the write all work from the one context with the request
// deadline.
core::Result<void> addUser(const core::Context& parent, const mivra::Client& client, const User& user) {
  const core::Context context = parent.WithTimeout(kRequestDeadline);
  auto users = client.Users.List(context, {});
  if (!users) return std::unexpected(core::Errorf("failed to get users: %w", users.error()));
  std::vector<std::int64_t> role_ids;
  for (const std::string& name : user.Roles) {
    auto role = client.Roles.GetByName(context.WithTimeout(kRequestDeadline), name);
    if (!role) return std::unexpected(core::Errorf("failed to get role %q: %w", name, role.error()));
    role_ids.push_back(role->Id);
  }
  for (const mivra::User& listed : *users) {
    if (listed.Email != user.Email) continue;
    // The e-mail address is not part of an update, since it is the key the user was found by.
    auto updated = client.Users.Update(context, listed.Id, {user.Password, user.Status, user.LanguageId, role_ids});
    if (!updated) return std::unexpected(updated.error());
    return {};
  }
  auto created = client.Users.Create(context, {user.Password, user.Email, user.Status, user.LanguageId, role_ids});
  if (!created) return std::unexpected(created.error());
  return {};
}

// A plan is recognised by name alone, so one that already exists is left as it is even when its
// other values differ from the file.
core::Result<void> addPlan(const core::Context& parent, const mivra::Client& client, const Plan& plan) {
  const core::Context context = parent.WithTimeout(kRequestDeadline);
  auto plans = client.Plans.List(context);
  if (!plans) return std::unexpected(core::Errorf("failed to get plans: %w", plans.error()));
  if (std::ranges::any_of(*plans, [&plan](const mivra::Plan& listed) { return listed.Name == plan.Name; })) return {};
  mivra::PlanCreateRequest request;
  request.Name = plan.Name;
  request.Params = plan.Params;
  request.StorageType = plan.StorageType;
  request.ImageFormat = plan.ImageFormat;
  request.Limits = plan.Limits;
  request.TokensPerHour = plan.TokenPerHour;
  request.TokensPerMonth = plan.TokenPerMonth;
  request.IsVisible = plan.IsVisible;
  request.IsDefault = plan.IsDefault;
  request.IsSnapshotsEnabled = plan.IsSnapshotsEnabled;
  auto created = client.Plans.Create(context, request);
  if (!created) return std::unexpected(created.error());
  return {};
}

// Returns the id of the block with this name, existing or new, as creating a compute resource
// needs ids. An existing block is reused without comparing its addresses.
core::Result<std::int64_t> addIPBlock(const core::Context& parent, const mivra::Client& client, const IPBlock& block) {
  const core::Context context = parent.WithTimeout(kRequestDeadline);
  auto blocks = client.IPBlocks.List(context);
  if (!blocks) return std::unexpected(core::Errorf("failed to get ip blocks: %w", blocks.error()));
  for (const mivra::IPBlock& listed : *blocks) {
    if (listed.Name == block.Name) return listed.Id;
  }
  // These values are matched by position, not by name. The name servers come before the netmask
  // here, unlike in the provisioning record, so the order must follow the client's type.
  auto created = client.IPBlocks.Create(context, {{},
                                                  block.Name,
                                                  block.Type,
                                                  block.Gateway,
                                                  block.Ns1,
                                                  block.Ns2,
                                                  block.Netmask,
                                                  block.From,
                                                  block.To,
                                                  block.Range,
                                                  block.Subnet});
  if (!created) return std::unexpected(created.error());
  return created->Id;
}

// The blocks come first because the create request carries their ids. Each block and the final
// request get their own deadline, so many blocks do not use up the time of the creation. If a
// block fails, the resource is not created, but blocks added before it remain.
core::Result<mivra::ComputeResource> addComputeResource(const core::Context& context, const mivra::Client& client,
                                                        const ComputeResource& resource) {
  std::vector<std::int64_t> block_ids;
  for (const IPBlock& block : resource.IpBlocks) {
    auto id = addIPBlock(context, client, block);
    if (!id) return std::unexpected(core::Errorf("failed to add ip block %q: %w", block.Name, id.error()));
    block_ids.push_back(*id);
  }
  return client.ComputeResources.Create(context.WithTimeout(kRequestDeadline),
                                        {resource.Name, resource.Host, resource.Login, resource.Port, resource.Type,
                                         resource.Password, resource.Key, resource.AgentPort, block_ids, kLocations});
}

// Waits until the control plane has installed its agent on the resource's host.
core::Result<void> waitAddingComputeResource(const core::Context& context, const mivra::Client& client,
                                             const WaitSettings& waits, const mivra::ComputeResource& resource) {
  // Answers true once the resource is ready for its network, false for a status that is still in
  // progress, and an error for "failed" or a failed request, which ends the wait at once.
  auto waited = waitFor(context, waits.Interval, waits.AgentLimit, [&]() -> core::Result<bool> {
    auto current = client.ComputeResources.Get(context, resource.Id);
    if (!current) {
      return std::unexpected(
          core::Errorf("failed to get compute resource %q status: %w", resource.Host, current.error()));
    }
    if (current->Status.Name == "configure_network") return true;
    if (current->Status.Name != "failed") return false;
    auto steps = client.ComputeResources.InstallSteps(context, resource.Id);
    if (!steps) {
      return std::unexpected(
          core::Errorf("failed to get compute resource %q install steps: %w", resource.Host, steps.error()));
    }
    std::string text;
    for (const auto& step : *steps) {
      // Only steps in error are shown, each with a space on both sides: title Network with text
      // timeout adds " Network: timeout ".
      if (step.Status == "error") text = text + " " + step.Title + ": " + step.StatusText + " ";
    }
    return std::unexpected(core::Errorf("failed to add compute resource %q: %s", resource.Host, text));
  });
  if (!waited) return std::unexpected(waited.error());
  // waitFor reports a passed limit as a normal result, so it is turned into an error here;
  // otherwise the network phase would start on a host without its agent.
  if (*waited == WaitEnd::LimitReached) return std::unexpected(core::Error("failed to wait adding compute resources"));
  return {};
}

// Sets up the first network of the resource and waits until the resource is active.
core::Result<void> configureComputeResourceNetwork(const core::Context& parent, const mivra::Client& client,
                                                   const WaitSettings& waits, const mivra::ComputeResource& resource) {
  // This one deadline covers the network list, the set-up request and the wait, so the time spent
  // on the first two is taken from the wait.
  const core::Context context = parent.WithTimeout(waits.NetworkLimit);
  auto networks = client.ComputeResources.Networks(context, resource.Id);
  if (!networks) return std::unexpected(core::Errorf("failed to get compute resource networks: %w", networks.error()));
  // The check protects front() below, which requires a non-empty list.
  if (networks->empty()) {
    return std::unexpected(core::Errorf("compute resource %q networks list is empty", resource.Host));
  }
  // The answer is not examined: the resource's status tells whether the set-up went well.
  (void)client.ComputeResources.SetUpNetwork(context, resource.Id, networks->front().Id);

  // Has the same shape as the wait for the agent, but the goal is "active", and a failure prints
  // the full step list.
  auto waited = waitFor(context, waits.Interval, waits.NetworkLimit, [&]() -> core::Result<bool> {
    auto current = client.ComputeResources.Get(context, resource.Id);
    if (!current) {
      return std::unexpected(
          core::Errorf("failed to get compute resource %q status: %w", resource.Host, current.error()));
    }
    if (current->Status.Name == "active") return true;
    if (current->Status.Name != "failed") return false;
    auto steps = client.ComputeResources.InstallSteps(context, resource.Id);
    if (!steps) {
      return std::unexpected(
          core::Errorf("failed to get compute resource %q install steps: %w", resource.Host, steps.error()));
    }
    return std::unexpected(core::Errorf("failed to wait configuring network for compute resource %q: %s", resource.Host,
                                        formatSteps(*steps)));
  });
  // The context started before waitFor set its own limit, so it normally ends first. With a limit
  // of 300 s and 4 s spent on the requests above, the context ends at 300 s and waitFor would give
  // up only at 304 s. The end then arrives as a context error and is recognised by this context
  // being done while the parent is not. If the parent has ended too, its error is passed on below.
  const bool limit_reached = waited ? *waited == WaitEnd::LimitReached : context.Done() && !parent.Done();
  if (limit_reached) {
    return std::unexpected(core::Errorf("failed to wait configuring network for compute resources %q", resource.Host));
  }
  if (!waited) return std::unexpected(waited.error());
  return {};
}

// Replaces the storages the control plane made for the new resource by the configured ones.
core::Result<void> configureComputeResourceStorage(const core::Context& context, const mivra::Client& client,
                                                   const ComputeResource& resource) {
  // Without configured storages, those the control plane made are kept.
  if (resource.Storage.empty()) return {};
  auto listed = client.ComputeResources.StorageList(context, resource.DBId);
  if (!listed) {
    return std::unexpected(
        core::Errorf("failed to get storage list of compute resource %q: %w", resource.Host, listed.error()));
  }
  for (const mivra::Storage& storage : *listed) {
    // All listed storages are removed before any is added, and the first failed deletion returns,
    // so in that case none of the configured ones is created.
    if (auto deleted = client.Storage.Delete(context, storage.Id); !deleted) {
      return std::unexpected(core::Errorf("failed to delete storage id %q path %q on compute resource %q: %w",
                                          std::to_string(storage.Id), storage.Path, resource.Host, deleted.error()));
    }
  }
  std::vector<std::string> failures;
  for (const Storage& storage : resource.Storage) {
    const auto type = StorageTypeNameToID().find(storage.Type);
    // An unknown type name would be sent as id 0. Validate rejects such names, so after it the id
    // is one from the table.
    const std::int64_t type_id = type != StorageTypeNameToID().end() ? type->second : 0;
    auto created =
        client.ComputeResources.StorageCreate(context, resource.DBId, {type_id, storage.Path, storage.ThinPool, true});
    // Unlike deletions, failed creations do not stop the loop; the remaining storages are still
    // tried and the failures are reported together.
    if (created) continue;
    const std::string pool = storage.ThinPool.empty() ? "" : core::Sprintf("to thinpool %q", storage.ThinPool);
    failures.push_back(core::Sprintf("failed to add storage type %q type id %d %s path %q: %w", storage.Type, type_id,
                                     pool, storage.Path, created.error()));
  }
  if (failures.empty()) return {};
  return std::unexpected(core::Errorf("failed to add storage to compute resource %q: %v", resource.Host, failures));
}

core::Result<void> addComputeResources(const core::Context& context, const mivra::Client& client,
                                       const WaitSettings& waits, std::vector<ComputeResource>& resources) {
  // Holds the API's records for the first two phases; the storage phase goes back to resources,
  // which carry the configured storages.
  std::vector<mivra::ComputeResource> created;
  for (ComputeResource& resource : resources) {
    auto record = addComputeResource(context, client, resource);
    if (!record) {
      return std::unexpected(core::Errorf("failed to add compute resource %q: %w", resource.Host, record.error()));
    }
    // The id links the configured resource to its record, and the storage phase addresses the host
    // by it. It is read before the record is moved away.
    resource.DBId = record->Id;
    created.push_back(std::move(*record));
  }
  // Concurrent work starts only after created is complete, because its tasks refer to elements
  // that a growing vector could move. One failed resource keeps all of them from the next phase,
  // though the others finish this one first.
  auto added = forEachConcurrently<mivra::ComputeResource>(created, [&](const mivra::ComputeResource& resource) {
    return waitAddingComputeResource(context, client, waits, resource);
  });
  if (!added) return std::unexpected(core::Errorf("failed to wait adding compute resources: %w", added.error()));
  auto networks = forEachConcurrently<mivra::ComputeResource>(created, [&](const mivra::ComputeResource& resource) {
    return configureComputeResourceNetwork(context, client, waits, resource);
  });
  if (!networks) {
    return std::unexpected(core::Errorf("failed to configure compute resource networks: %w", networks.error()));
  }
  // Comes last, when every resource is active. The error is passed on without a prefix of its own,
  // as Run adds one.
  return forEachConcurrently<ComputeResource>(resources, [&](const ComputeResource& resource) {
    return configureComputeResourceStorage(context, client, resource);
  });
}

}  // namespace

core::Result<void> PostConfig::login(const core::Context& context) {
  // Validate does not look at these three values, so they are checked here before any request is
  // made.
  if (URL.empty() || Email.empty() || Password.empty()) {
    return std::unexpected(core::Error("url or email or password is empty"));
  }
  // The slash is appended before parsing, so error messages quote the address with it.
  auto base = parseUrl(URL + "/");
  if (!base) return std::unexpected(core::Errorf("failed to parse url: %w", base.error()));
  auto client = mivra::NewClient(
      context, *base, mivra::EmailAndPasswordAuthenticator(Email, Password),
      {mivra::WithTrustedCertificate(CertificateFile), mivra::WithLogger(std::make_shared<ProgramLogger>())});
  if (!client) return std::unexpected(core::Errorf("failed to login to %q: %w", *base, client.error()));
  (*client)->Retries = 3;
  // The client is stored only after a successful login, with its retries already set, so a failed
  // login leaves client_ as it was.
  client_ = std::move(*client);
  return {};
}

// Dereferencing client_ below relies on login having succeeded. Each level adds its own prefix to
// an error, so a failed plan reads: failed to add plans, failed to add plan with the quoted name,
// then the cause.
core::Result<void> PostConfig::Run(const core::Context& context) {
  if (auto logged_in = login(context); !logged_in) return std::unexpected(logged_in.error().Wrap("failed to login"));
  for (const User& user : Users) {
    if (auto added = addUser(context, *client_, user); !added) {
      return std::unexpected(core::Errorf("failed to add users: %w",
                                          core::Errorf("failed to add user %q: %w", user.Email, added.error())));
    }
  }
  for (const Plan& plan : Plans) {
    if (auto added = addPlan(context, *client_, plan); !added) {
      return std::unexpected(
          core::Errorf("failed to add plans: %w", core::Errorf("failed to add plan %q: %w", plan.Name, added.error())));
    }
  }
  // Passes the member list itself rather than a copy, so the ids received from the API remain in
  // ComputeResources after the run.
  if (auto added = addComputeResources(context, *client_, Waits, ComputeResources); !added) {
    return std::unexpected(added.error().Wrap("failed to add compute resources"));
  }
  return {};
}

}  // namespace mivra::provision
