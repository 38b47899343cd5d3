// The syntax of an e-mail address.
#pragma once

#include <string_view>

namespace mivra::core {

// Whether `text` is one bare address (local-part@domain): the local part a dot-atom or a quoted
// string, the domain a dot-atom or an address literal in brackets; UTF-8 letters count as atom
// characters. The domain is not looked up.
bool IsEmailAddress(std::string_view text);

}  // namespace mivra::core
