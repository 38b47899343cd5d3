#include "core/base64.h"

#include <cstdint>

#include "core/go_format.h"

namespace mivra::core {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet, bool fill) {
  std::string encoded;
  encoded.reserve((data.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : data) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      encoded += alphabet[(bits >> pending) & 0x3f];
    }
  }
  if (pending > 0) encoded += alphabet[(bits << (6 - pending)) & 0x3f];
  if (fill) encoded.append((4 - encoded.size() % 4) % 4, '=');
  return encoded;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStandardAlphabet, true); }

std::string Base64UrlEncode(std::string_view data) { return encode(data, kUrlAlphabet, false); }

Result<std::string> Base64Decode(std::string_view text) {
  auto illegal = [](std::size_t at) { return std::unexpected(Errorf("illegal base64 data at input byte %d", at)); };
  std::string decoded;
  std::uint32_t bits = 0;
  int held = 0;        // characters of the current quantum
  int fill = 0;        // "=" of the current quantum
  bool ended = false;  // a quantum with fill ended the data
  std::size_t at = 0;
  for (; at < text.size() && !ended; ++at) {
    const char c = text[at];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (held < 2) return illegal(at);
      ++fill;
    } else {
      const std::size_t value = kStandardAlphabet.find(c);
      if (value == std::string_view::npos || fill > 0) return illegal(at);
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      ++held;
    }
    if (held + fill < 4) continue;
    bits <<= 6 * fill;
    const char bytes[] = {static_cast<char>(bits >> 16), static_cast<char>((bits >> 8) & 0xff),
                          static_cast<char>(bits & 0xff)};
    decoded.append(bytes, static_cast<std::size_t>(held - 1));
    ended = fill > 0;
    bits = 0;
    held = 0;
    fill = 0;
  }
  for (; at < text.size(); ++at) {
    if (text[at] != '\r' && text[at] != '\n') return illegal(at);
  }
  if (held + fill != 0) return illegal(text.size());
  return decoded;
}

}  // namespace mivra::core
