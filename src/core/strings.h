// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivra::core {

// The pieces of `text` between every `separator`: "a:b:" gives ["a" "b" ""], "" gives [""].
std::vector<std::string> Split(std::string_view text, char separator);
// `text` without the ASCII white space (blank, tab, line feed, vertical tab, form feed, carriage return)
// around it.
std::string_view TrimSpace(std::string_view text);

}  // namespace mivra::core
