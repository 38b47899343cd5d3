#include "core/email_address.h"

#include <algorithm>
#include <cctype>

namespace mivra::core {
namespace {

constexpr std::string_view kAtomSpecials = "!#$%&'*+-/=?^_`{|}~";

// A character of an atom: a letter, digit, one of the permitted specials, or a byte of a UTF-8 sequence.
bool isAtomCharacter(char character) {
  const auto byte = static_cast<unsigned char>(character);
  return byte >= 0x80 || std::isalnum(byte) != 0 || kAtomSpecials.find(character) != std::string_view::npos;
}

// Atoms of at least one character joined by single dots.
bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(text, [](char c) { return c == '.' || isAtomCharacter(c); });
}

// A quoted string: printable characters between double quotes, a backslash escaping the next one.
bool isQuotedString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (text[i] == '\\') {
      if (++i + 1 >= text.size()) return false;
      continue;
    }
    if (text[i] == '"' || (byte < 0x20 && text[i] != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// An address literal: printable characters other than brackets and backslash, in brackets.
bool isDomainLiteral(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  return std::ranges::all_of(text.substr(1, text.size() - 2), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f && c != '[' && c != ']' && c != '\\';
  });
}

}  // namespace

bool IsEmailAddress(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  return (isDotAtom(local) || isQuotedString(local)) && (isDotAtom(domain) || isDomainLiteral(domain));
}

}  // namespace mivra::core
