#include "host/apt.h"

#include "core/logger.h"
#include "host/lock_file.h"
#include "net/http_client.h"

namespace mivra::host {
namespace {

// Waits for the dpkg lock of the running distribution; skips the wait when the distribution is unknown.
core::Result<void> waitAptUnlocked(const core::Context& context, const AptHost& host) {
  auto& log = logger::Get();
  auto release = core::GetOsRelease(host.os_release);
  if (!release) {
    log.Infof("failed to obtain current OS: %s", release.error());
    return {};
  }
  std::string lock;
  if (release->Id == "debian") {
    lock = host.debian_lock;
  } else if (release->Id == "ubuntu") {
    lock = host.ubuntu_lock;
  } else {
    log.Infof("failed to determine dpkg lock path: unsupported OS ID: %q", release->Id);
    return {};
  }
  if (!WaitUnlockFile(context, host.lock_wait, lock)) {
    return std::unexpected(core::Errorf("failed to wait unlock on %q", lock));
  }
  return {};
}

// Waits for the dpkg lock, then runs "apt-get -yq <command> <packages>" non-interactively.
core::Result<void> aptGetExec(core::CommandRunner& runner, const core::Context& context, const std::string& command,
                              const std::vector<std::string>& packages, const AptHost& host) {
  core::Command apt{"apt-get", {"-yq", command}};
  apt.args.insert(apt.args.end(), packages.begin(), packages.end());
  if (auto unlocked = waitAptUnlocked(context, host); !unlocked) {
    return std::unexpected(core::Errorf("failed to wait '%s': %w", apt.Text(), unlocked.error()));
  }
  return runner.ExecContext(context, {"DEBIAN_FRONTEND=noninteractive", "DEBIAN_PRIORITY=critical"}, apt);
}

}  // namespace

core::Result<void> AptUpdate(core::CommandRunner& runner, const AptHost& host) {
  const core::Context limited = core::Context::Background().WithTimeout(host.update_limit);
  return aptGetExec(runner, limited, "update", {}, host);
}

core::Result<void> AptInstall(core::CommandRunner& runner, const core::Context& context,
                              const std::vector<std::string>& packages, const AptHost& host) {
  return aptGetExec(runner, context, "install", packages, host);
}

core::Result<void> AptKeyAdd(core::CommandRunner& runner, const core::Context& context, const std::string& key_url) {
  net::ClientOptions options;
  options.follow_redirects = true;
  auto key = net::HttpClient(options).Do(context, net::Request{"GET", key_url, {}, {}});
  if (!key) return std::unexpected(core::Errorf("failed to get key url %q: %w", key_url, key.error()));
  core::RunOutcome added =
      runner.Execute(context, key->body, {}, core::InfoLog(), core::Command{"apt-key", {"add", "-"}});
  if (added.error) return std::unexpected(core::Errorf("failed to get key url %q: %w", key_url, *added.error));
  return {};
}

}  // namespace mivra::host
