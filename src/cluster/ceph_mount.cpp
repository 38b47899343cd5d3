/*
 * Mounts a Ceph subvolume over a directory and makes the mount last across reboots. mountStorage
 * unmounts what is there, moves local content aside, recreates the directory and mounts. The
 * waiting functions wrap single tries in a poll with a limit and decide from the error text
 * whether to try again. A successful mount goes straight on to add its fstab line, so source and
 * options are the same in both places.
 */
#include "cluster/ceph_mount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/context.h"
#include "core/file_tree.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"

namespace mivra::cluster {
namespace {

using namespace std::chrono_literals;

// How long a directory may stay busy before its unmount gives up.
constexpr auto kUnmountLimit = 60s;
// How long a subvolume may take to mount.
constexpr auto kMountLimit = 60s;
// How long one getpath, mount or umount may take.
constexpr auto kCommandTimeLimit = 5s;
// The monitor port the kernel client mounts through.
constexpr std::string_view kMountPort = "6789";
// The client's short name in the mount options.
constexpr std::string_view kMountUser = "username";

// Runs `command` under the per-command limit; the output, or the failure.
core::Result<std::string> run(const StorageHost& host, const core::Command& command) {
  // Each command gets a fresh context, so its five seconds are its own and not shared with earlier
  // tries of the same poll.
  core::RunOutcome outcome = host.runner->ExecCode(core::Context::Background().WithTimeout(kCommandTimeLimit), command);
  // The error is passed on unchanged because waitMount and unmount decide by the text of its
  // message.
  if (outcome.error) return std::unexpected(*outcome.error);
  return std::move(outcome.output);
}

// Whether the error's message contains `text`.
bool mentions(const core::Error& error, std::string_view text) {
  return error.Message().find(text) != std::string::npos;
}

// `text` without leading and trailing line feeds.
std::string trimLineFeeds(std::string_view text) {
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

// Renames `from` to `to` as rename(2) does.
core::Result<void> rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  // Saved before the message is built, as later calls may change errno; the number also stays
  // attached to the error.
  const int number = errno;
  return std::unexpected(core::Errorf("rename %s %s: %s", from, to, std::strerror(number)).WithErrno(number));
}

}  // namespace

core::Result<void> mountStorage(const std::string& name, const std::string& storage, const std::string& ip,
                                const std::string& directory, const std::string& old_directory,
                                const StorageHost& host) {
  logger::Logger& log = logger::Get();
  log.Infof("Unmounting %q", directory);
  // Must come first: while the subvolume is still mounted, the directory shows its files instead
  // of the local ones and cannot be renamed.
  if (auto unmounted = waitUnmount(kUnmountLimit, directory, host); !unmounted) return unmounted;
  log.Infof("Unmounted %q", directory);
  // Content is moved aside once. On a repeated run the old directory already exists, so the first
  // copy is kept and the subvolume is mounted over whatever the directory holds now.
  if (core::PathExists(directory) && !core::PathExists(old_directory)) {
    log.Infof("Moving %q to %q", directory, old_directory);
    if (auto moved = rename(directory, old_directory); !moved) return moved;
    log.Infof("Moved %q to %q", directory, old_directory);
  }
  log.Infof("Creating %q", directory);
  // After a move the directory no longer exists, and mount needs it as its mount point.
  if (auto created = core::CreateIfNotExists(directory, 0755); !created) return created;
  log.Infof("Created %q", directory);
  log.Infof("Mounting %q", directory);
  if (auto mounted = waitMount(kMountLimit, name, storage, ip, directory, host); !mounted) return mounted;
  log.Infof("Mounted %q", directory);
  return {};
}

core::Result<void> waitMount(std::chrono::milliseconds limit, const std::string& name, const std::string& subvolume,
                             const std::string& ip, const std::string& directory, const StorageHost& host) {
  std::optional<core::Error> last;
  bool failed = false;
  // Returning true only ends the polling; it does not mean success. A mounted or busy directory
  // ends it with failed unset, another error ends it with failed set, and a timeout returns false
  // for another try.
  const core::PollOutcome outcome = core::Poll(core::Context::Background(), host.waits.mount_interval, limit, [&] {
    auto mounted = mount(name, subvolume, ip, directory, host);
    if (mounted) return true;
    logger::Get().Warnf("%s", mounted.error());
    last = mounted.error();
    // Error 16 is EBUSY, taken here to mean that the directory is mounted already, so the wait
    // ends as a success.
    if (mentions(*last, "mount error 16 = Device or resource busy")) {
      last.reset();
      return true;
    }
    if (mentions(*last, "timed out")) return false;
    failed = true;
    return true;
  });
  // Has to be tested before the outcome, because a hard error also ended the poll with true and so
  // reads as Satisfied.
  if (failed) return std::unexpected(*last);
  if (outcome == core::PollOutcome::Satisfied) return {};
  // Only timeouts lead here. The fallback text covers a poll that ended before its first try.
  return std::unexpected(core::Errorf("failed to wait mount %q to %q in %s: %w", subvolume, directory, limit,
                                      last.value_or(core::Error("no mount was tried"))));
}

core::Result<void> mount(const std::string& name, const std::string& subvolume, const std::string& ip,
                         const std::string& directory, const StorageHost& host) {
  // Refused before any command runs, as an empty value would give a malformed source or option
  // string. waitMount treats this as a hard error and does not repeat it.
  if (name.empty() || subvolume.empty() || ip.empty() || directory.empty()) {
    return std::unexpected(core::Errorf("one of arguments is empty: storageName: %q subvolumeName: %q ip: %q dst: %q",
                                        name, subvolume, ip, directory));
  }
  auto path = run(host, {"ceph", {"fs", "subvolume", "getpath", name, subvolume}});
  if (!path) return std::unexpected(path.error());
  // The command's output ends in a line feed, which would otherwise split the fstab entry:
  // "/volumes/a" plus a line feed becomes the ip, then ":6789:/volumes/a".
  const std::string source = core::Sprintf("%s:%s:%s", ip, kMountPort, trimLineFeeds(*path));
  // The secret is named by its file, so the key itself appears neither in the command's arguments
  // nor in fstab.
  const std::string options = core::Sprintf("name=%s,fs=%s,secretfile=%s", kMountUser, name, cephSecretPath(host));
  if (auto mounted = run(host, {"mount", {"-t", "ceph", source, directory, "-o", options}}); !mounted) {
    return std::unexpected(mounted.error());
  }
  // Recorded only after the mount worked, so a failed try leaves no entry behind. An error from
  // here is returned although the directory is mounted.
  return writeToFstab(source, directory, options, host);
}

core::Result<void> writeToFstab(const std::string& source, const std::string& directory, const std::string& options,
                                const StorageHost& host) {
  // _netdev holds the mount back until the network is up, 0 leaves it out of dump, and 2 places
  // any check after the root file system.
  const std::string line = core::Sprintf("%s %s ceph %s,noatime,_netdev 0 2\n", source, directory, options);
  // The line feed is cut off because the lines compared below do not contain theirs.
  const std::string_view wanted = std::string_view(line).substr(0, line.size() - 1);
  std::string content;
  // A missing fstab counts as empty and is created by the write below.
  if (core::PathExists(host.fstab)) {
    auto read = core::ReadFile(host.fstab);
    if (!read) return std::unexpected(read.error());
    content = std::move(*read);
  }
  for (std::string_view rest = content; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    // A last line without a line feed works too: end is then npos, and substr takes all that
    // remains. The match may lie anywhere within a line.
    if (rest.substr(0, end).find(wanted) != std::string_view::npos) return {};
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // Without this the new entry would be glued to an unterminated last line and spoil both.
  if (!content.empty() && !content.ends_with('\n')) content += '\n';
  content += line;
  if (auto written = core::WriteFileAtomic(host.fstab, 0644, content); !written) {
    return std::unexpected(core::Errorf("failed to write %q to file %q: %w", line, host.fstab, written.error()));
  }
  return {};
}

core::Result<void> waitUnmount(std::chrono::milliseconds limit, const std::string& directory, const StorageHost& host) {
  std::optional<core::Error> last;
  // Unlike in waitMount, each error is worth another try here, since a directory in use may be
  // released before the limit.
  const core::PollOutcome outcome = core::Poll(core::Context::Background(), host.waits.unmount_interval, limit, [&] {
    auto unmounted = unmount(directory, host);
    if (unmounted) return true;
    logger::Get().Warnf("%s", unmounted.error());
    last = unmounted.error();
    return false;
  });
  if (outcome == core::PollOutcome::Satisfied) return {};
  // Carries the error of the latest try, so the cause is reported along with the elapsed limit.
  return std::unexpected(core::Errorf("failed to wait unmount %q in %s: %w", directory, limit,
                                      last.value_or(core::Error("no unmount was tried"))));
}

core::Result<void> unmount(const std::string& directory, const StorageHost& host) {
  if (directory.empty()) return std::unexpected(core::Error("arguments is empty"));
  auto unmounted = run(host, {"umount", {"-f", directory}});
  // Both wordings mean there was nothing to unmount. mountStorage relies on this for a first
  // installation, where the directory may not exist or was not mounted before.
  if (unmounted || mentions(unmounted.error(), "no mount point specified") ||
      mentions(unmounted.error(), "not mounted")) {
    return {};
  }
  return std::unexpected(unmounted.error());
}

}  // namespace mivra::cluster
