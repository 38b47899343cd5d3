/*
 * Works out the temporary directory and the paths of the Ceph client's two credential files.
 */
#include "cluster/storage_host.h"

#include <cstdlib>

#include "core/go_format.h"

namespace mivra::cluster {
std::string TempDirectory() {
  const char* value = std::getenv("TMPDIR");
  return value == nullptr || *value == '\0' ? "/tmp" : value;
}

std::string cephKeyringPath(const StorageHost& host) {
  // With the default directory this is "/etc/ceph/ceph.client.username.keyring".
  return host.ceph_dir + "/" + core::Sprintf("ceph.%s.keyring", kCephClient);
}

std::string cephSecretPath(const StorageHost& host) {
  return host.ceph_dir + "/" + core::Sprintf("ceph.%s.secret", kCephClient);
}

}  // namespace mivra::cluster
