/*
 * Builds an Error from the calling thread's OpenSSL error queue, so it belongs right after the
 * failed call, on the same thread.
 */
#include "core/openssl_error.h"

#include <openssl/err.h>

#include <array>
#include <string>

namespace mivra::core {

Error OpensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message(what);
  message += ": ";
  if (code == 0) {
    message += "unknown OpenSSL error";
  } else if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
    message += reason;
  } else {
    // Codes without a reason text fall back to OpenSSL's generic form.
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += text.data();
  }
  return Error(std::move(message));
}

}  // namespace mivra::core
