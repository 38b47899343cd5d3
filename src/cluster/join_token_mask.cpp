#include "cluster/join_token_mask.h"

#include <algorithm>
#include <cctype>

namespace mivra::cluster {
namespace {

constexpr std::string_view kMask = "********";
constexpr std::string_view kTokenFlag = "--token";
constexpr std::string_view kTokenPrefix = "SWMTKN-";

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isTokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

// How much of `word`, which follows the token flag, is the token: up to a quote or backslash, and
// without the punctuation that ends a message's clause.
std::size_t flagValueLength(std::string_view word) {
  std::size_t length = std::min(word.find_first_of("\"'\\"), word.size());
  while (length > 0 && std::string_view(":,;").find(word[length - 1]) != std::string_view::npos) --length;
  return length;
}

// `word`, which follows the token flag, with its value masked.
std::string maskFlagValue(std::string_view word) {
  return std::string(kMask).append(word.substr(flagValueLength(word)));
}

// `word` with every run that starts with the token prefix replaced by the mask.
std::string maskPrefixedTokens(std::string_view word) {
  std::string masked;
  std::size_t from = 0;
  for (std::size_t found = word.find(kTokenPrefix); found != std::string_view::npos;
       found = word.find(kTokenPrefix, from)) {
    masked.append(word.substr(from, found - from)).append(kMask);
    from = found + kTokenPrefix.size();
    while (from < word.size() && isTokenChar(word[from])) ++from;
  }
  return masked.append(word.substr(from));
}

}  // namespace

std::string MaskJoinToken(std::string_view text) {
  std::string masked;
  bool follows_flag = false;
  for (std::size_t at = 0; at < text.size();) {
    if (isBlank(text[at])) {
      masked += text[at++];
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !isBlank(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    if (follows_flag) {
      masked += maskFlagValue(word);
    } else if (word.starts_with(kTokenFlag) && word.substr(kTokenFlag.size()).starts_with('=')) {
      masked.append(word.substr(0, kTokenFlag.size() + 1)).append(maskFlagValue(word.substr(kTokenFlag.size() + 1)));
    } else {
      masked += maskPrefixedTokens(word);
    }
    follows_flag = word == kTokenFlag;
    at = end;
  }
  return masked;
}

core::Error MaskJoinToken(const core::Error& error) {
  core::Error masked = error.Cause() != nullptr
                           ? core::Error(MaskJoinToken(error.Message()), MaskJoinToken(*error.Cause()))
                           : core::Error(MaskJoinToken(error.Message()));
  if (auto status = error.ExitStatus()) masked = masked.WithExitStatus(*status);
  if (auto number = error.Errno()) masked = masked.WithErrno(*number);
  if (auto status = error.HttpStatus()) masked = masked.WithHttpStatus(*status);
  return masked;
}

}  // namespace mivra::cluster
