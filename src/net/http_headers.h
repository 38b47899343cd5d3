// HTTP header fields as the client and the server hand them over.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivra::net {

// Ordered header fields; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  // The fields in the order given.
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping earlier fields of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of this name with one field.
  void Set(std::string name, std::string value);
  // Removes every field of this name.
  void Remove(std::string_view name);
  // The value of the first field of this name.
  [[nodiscard]] std::optional<std::string> Get(std::string_view name) const;
  // All fields in order.
  [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Whether two header names are the same, ignoring case.
bool SameHeaderName(std::string_view a, std::string_view b);

}  // namespace mivra::net
