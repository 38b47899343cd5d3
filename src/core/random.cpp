#include "core/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "core/go_format.h"
#include "core/openssl_error.h"

namespace mivra::core {
namespace {

constexpr int kIndexBits = 6;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
constexpr int kIndexesPerNumber = 63 / kIndexBits;  // ten 6-bit groups in a 63-bit number

// A 63-bit number from OpenSSL's generator, which also works on kernels without getrandom.
Result<std::uint64_t> random63() {
  std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(OpensslError("failed to read random bytes"));
  }
  std::uint64_t number = 0;
  std::memcpy(&number, bytes.data(), bytes.size());
  return number >> 1;
}

}  // namespace

Result<std::string> randString(std::size_t length, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > kIndexMask + 1) {
    return std::unexpected(Errorf("random string alphabet of %d characters: want 1 to 64", alphabet.size()));
  }
  std::string text;
  text.reserve(length);
  std::uint64_t cache = 0;
  int remaining = 0;
  while (text.size() < length) {
    if (remaining == 0) {
      auto number = random63();
      if (!number) return std::unexpected(number.error());
      cache = *number;
      remaining = kIndexesPerNumber;
    }
    // Indexes past the alphabet are dropped rather than folded back, so no character is favoured.
    const std::size_t index = cache & kIndexMask;
    if (index < alphabet.size()) text += alphabet[index];
    cache >>= kIndexBits;
    --remaining;
  }
  return text;
}

}  // namespace mivra::core
