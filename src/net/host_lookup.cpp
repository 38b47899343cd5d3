#include "net/host_lookup.h"

#include <netdb.h>
#include <nss.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "core/go_format.h"

namespace mivra::net {

void UseBuiltInHostLookups() { ::__nss_configure_lookup("hosts", "files dns"); }

core::Error HostLookupError(std::string_view host, int status, int error_number) {
  const std::string what = "lookup " + std::string(host);
  switch (status) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return core::Errorf("%s: no such host", what);
    case EAI_SYSTEM:
      // Running out of descriptors or memory is worth its own words; any other errno a lookup leaves
      // behind says nothing about the lookup.
      if (error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM) {
        return core::SystemError(what, error_number);
      }
      if (error_number == ETIMEDOUT) return core::Errorf("%s: i/o timeout", what);
      return core::Errorf("%s: server misbehaving", what);
    case EAI_MEMORY:
      return core::SystemError(what, ENOMEM);
    case EAI_AGAIN:
    case EAI_FAIL:
      // No server answered, or one answered with a failure.
      return core::Errorf("%s: server misbehaving", what);
    default: {
      // A request the lookup refuses (service, family or flags): its own words.
      std::string reason = ::gai_strerror(status);
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return core::Errorf("%s: %s", what, reason);
    }
  }
}

}  // namespace mivra::net
