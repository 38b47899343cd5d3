// A one-line dump of the whole configuration for the log, with its secrets masked.
#pragma once

#include <string>

#include "config/config.h"

namespace mivra::config {

// Every field as "key:value" in field order, records in braces and lists in brackets; passwords, keys,
// tokens and login links show "***" when set.
std::string DetailedForm(const Config& config);

}  // namespace mivra::config
