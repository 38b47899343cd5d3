#include "core/secrets.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace mivra::core {
namespace {

std::mutex secrets_mutex;
// Longest first, so that a secret holding another one is masked whole.
std::vector<std::string> secrets;

}  // namespace

void RegisterSecret(std::string value) {
  if (value.empty()) return;
  std::lock_guard lock(secrets_mutex);
  if (std::ranges::find(secrets, value) != secrets.end()) return;
  const auto position =
      std::ranges::find_if(secrets, [&](const std::string& known) { return known.size() < value.size(); });
  secrets.insert(position, std::move(value));
}

std::string MaskSecrets(std::string text) {
  std::lock_guard lock(secrets_mutex);
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace mivra::core
