/*
 * Runs the reconfiguration with IssueLetsEncryptCert passed in as the certificate step, hands a
 * failure to Fatalf and returns 0 on success.
 */
#include "cli/modes.h"
#include "core/context.h"
#include "core/logger.h"
#include "update/cert_renewal.h"
#include "update/reconfigure.h"

namespace mivra::cli {

int RunReconfigure(const Invocation& /*run*/) {
  if (auto applied = update::Reconfigure(core::Context::Background(), update::IssueLetsEncryptCert); !applied) {
    logger::Get().Fatalf("failed to reconfigure: %s", applied.error());
  }
  return 0;
}

}  // namespace mivra::cli
