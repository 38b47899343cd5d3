// Saving a certificate and its private key so that neither file is replaced without the other.
#pragma once

#include <expected>
#include <string>

#include "core/error.h"

namespace mivra::cert {

// Which file of the pair a failure concerns.
enum class PairFile { Certificate, Key };

// Why the pair was not saved.
struct PairSaveError {
  PairFile file;
  core::Error error;
};

// Writes both files (mode 0600) to temporary files beside them and flushes both to disk before either
// is renamed into place; when the key cannot take its name, the previous certificate is put back. On
// any failure both targets are as they were and no temporary file is left.
std::expected<void, PairSaveError> SaveCertificateAndKey(const std::string& certificate_path,
                                                         const std::string& certificate_pem,
                                                         const std::string& key_path, const std::string& key_pem);

}  // namespace mivra::cert
