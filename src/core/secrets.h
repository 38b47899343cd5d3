// The process's known secret values, so that a text about to leave the host can be cleaned of them.
#pragma once

#include <string>

namespace mivra::core {

// Adds a secret value of this process (a key, a password); an empty value is ignored. Crash reports add
// the registry keys, and reading or saving the configuration adds its passwords and keys.
void RegisterSecret(std::string value);
// `text` with every occurrence of a registered secret replaced by "***".
std::string MaskSecrets(std::string text);

}  // namespace mivra::core
