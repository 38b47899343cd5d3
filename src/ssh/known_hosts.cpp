/*
 * Decides whether a server's host key is accepted, on the principle of trust on first use. A key
 * that matches the known-hosts file passes, a different key for a listed host is refused, and an
 * unlisted host is appended to the file and accepted. CheckHostKey holds a process-wide mutex and
 * a file lock from before the read until after the append, so two dials to the same new host
 * cannot both find it missing.
 */
#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/go_format.h"
#include "core/unique_fd.h"

namespace mivra::ssh {
namespace {

using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, decltype(&libssh2_knownhost_free)>;

// Used only for the recorded entry, where the type names the key in the written line; the check
// itself goes without it.
int keyTypeBits(int host_key_type) {
  switch (host_key_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

// The name a known-hosts line gives the host: the bare host on port 22, "[host]:port" elsewhere.
std::string hostEntryName(std::string_view host, int port) {
  // Host node1 is listed as "node1" on port 22 and as "[node1]:2222" on port 2222.
  return port == 22 ? std::string(host) : core::Sprintf("[%s]:%d", host, port);
}

// The file opened for appending and locked against other processes, its directory made when missing.
core::Result<core::UniqueFd> openLocked(const std::string& path) {
  const std::filesystem::path directory = std::filesystem::path(path).parent_path();
  // Makes one level only, so the parent of the directory must exist. A directory that is already
  // there is the normal case and no error.
  if (!directory.empty() && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(core::SystemError(core::Sprintf("failed to create %q", directory.string()), errno));
  }
  // Creating the file here lets the later read succeed on a first run, with no entries. O_NOFOLLOW
  // makes the open fail if the last part of the path is a symbolic link.
  core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.Valid()) return std::unexpected(core::SystemError(core::Sprintf("failed to open %q", path), errno));
  // Waits until other holders let go. The lock belongs to the open file and ends when the returned
  // descriptor is closed.
  if (::flock(file.Get(), LOCK_EX) != 0) {
    return std::unexpected(core::SystemError(core::Sprintf("failed to lock %q", path), errno));
  }
  return file;
}

}  // namespace

core::Result<void> CheckHostKey(LIBSSH2_SESSION* session, std::string_view host, int port, const std::string& path) {
  std::size_t key_length = 0;
  int key_type = 0;
  // The key belongs to the session: it is not freed here and stays usable only as long as the
  // session does.
  const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
  if (key == nullptr) return std::unexpected(core::Error("ssh: handshake failed: the server sent no host key"));

  // Dials in this process take turns through the mutex, other processes through the file lock.
  static std::mutex appending;
  std::lock_guard turn(appending);
  // The descriptor must stay open to the end of the function, because closing it would drop the
  // lock between check and append.
  auto file = openLocked(path);
  if (!file) return std::unexpected(file.error());

  KnownHosts hosts(libssh2_knownhost_init(session), &libssh2_knownhost_free);
  if (hosts == nullptr) return std::unexpected(core::Error("ssh: failed to read known hosts"));
  // A result of 0 or more is the number of hosts read, so an empty file is no failure.
  if (libssh2_knownhost_readfile(hosts.get(), path.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
    return std::unexpected(core::Errorf("ssh: failed to read known hosts %q", path));
  }
  // The library wants a terminated string, which a string_view does not promise.
  const std::string name(host);
  // No key type in the mask: a host listed with a key of any other type is a changed host.
  const int plain_raw = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;
  // Host and port go in separately, since the library builds the bracketed form itself;
  // hostEntryName is needed only for messages and for recording.
  switch (libssh2_knownhost_checkp(hosts.get(), name.c_str(), port, key, key_length, plain_raw, nullptr)) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return std::unexpected(core::Errorf("ssh: handshake failed: knownhosts: key mismatch for %s in %q",
                                          hostEntryName(host, port), path));
    // The one result that goes on to the recording below; the other cases return.
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      break;
    default:
      return std::unexpected(core::Errorf("ssh: failed to check the host key of %s", name));
  }

  libssh2_knownhost* entry = nullptr;
  const std::string entry_name = hostEntryName(host, port);
  // The name is stored as plain text, so there is no salt, and the entry gets no comment. The raw
  // key is encoded as base64 by the library.
  if (libssh2_knownhost_addc(hosts.get(), entry_name.c_str(), nullptr, key, key_length, nullptr, 0,
                             plain_raw | keyTypeBits(key_type), &entry) != 0) {
    return std::unexpected(core::Errorf("ssh: failed to record the host key of %s", entry_name));
  }
  std::array<char, 16384> line;
  std::size_t line_length = 0;
  // Only the new entry is turned into text, and appending it leaves the existing lines of the file
  // untouched. An entry that does not fit the buffer fails here.
  if (libssh2_knownhost_writeline(hosts.get(), entry, line.data(), line.size(), &line_length,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
    return std::unexpected(core::Errorf("ssh: failed to record the host key of %s", entry_name));
  }
  // If the append fails, the host is refused although its key was merely unknown: a host is
  // accepted only once its key is on record.
  if (auto written = core::WriteAll(file->Get(), std::string_view(line.data(), line_length)); !written) {
    return std::unexpected(written.error().Wrap(core::Sprintf("failed to write %q", path)));
  }
  return {};
}

}  // namespace mivra::ssh
