// Base64 of RFC 4648: the standard alphabet with "=" fill, and the URL alphabet without fill.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::core {

// `data` in standard Base64 with "=" fill.
std::string Base64Encode(std::string_view data);
// `data` in unpadded base64url (RFC 4648 section 5).
std::string Base64UrlEncode(std::string_view data);
// Decodes standard Base64 with "=" fill, skipping line breaks; a bad character or a cut quantum gives
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace mivra::core
