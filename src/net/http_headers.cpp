#include "net/http_headers.h"

#include <strings.h>

#include <algorithm>

namespace mivra::net {

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [name](const Field& field) { return SameHeaderName(field.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  const auto found =
      std::ranges::find_if(fields_, [name](const Field& field) { return SameHeaderName(field.first, name); });
  if (found == fields_.end()) return std::nullopt;
  return found->second;
}

}  // namespace mivra::net
