// Looking for and adding lines in text files.
#pragma once

#include <string_view>

#include "core/error.h"

namespace mivra::core {

// Whether one line of `file` contains `text`; a missing file is created empty (0644 before the mask).
Result<bool> IsStringInFile(std::string_view file, std::string_view text);
// Appends `text` as given unless a line of `file` already contains it without its outer line feeds;
// a last line without a line feed is ended first, so that `text` starts a line of its own.
Result<void> EnsureStringInFile(std::string_view file, std::string_view text);

}  // namespace mivra::core
