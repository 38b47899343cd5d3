#include "config/config_dump.h"

#include <array>
#include <string_view>

#include "config/config_fields.h"
#include "core/go_format.h"

namespace mivra::config {
namespace {

// The keys whose values are secrets.
constexpr std::array<std::string_view, 6> kSecretKeys = {"password", "ampq_password",      "redis_password",
                                                         "key",      "join_token_manager", "auth_link"};
constexpr std::string_view kMasked = "***";

template <class T>
concept Record = requires(const T& record) {
  VisitFields(record, [](const char*, const auto&) {});
};

bool isSecretKey(std::string_view key) {
  for (const std::string_view secret : kSecretKeys) {
    if (key == secret) return true;
  }
  return false;
}

void dump(std::string& out, const std::string& text, bool secret) {
  out += core::Sprintf("%q", secret && !text.empty() ? std::string(kMasked) : text);
}
void dump(std::string& out, std::int64_t number, bool /*secret*/) { out += std::to_string(number); }
void dump(std::string& out, bool flag, bool /*secret*/) { out += flag ? "true" : "false"; }
template <Record T>
void dump(std::string& out, const T& record, bool secret);
template <class Item>
void dump(std::string& out, const std::vector<Item>& items, bool secret) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    dump(out, items[i], secret);
  }
  out += ']';
}
template <Record T>
void dump(std::string& out, const T& record, bool /*secret*/) {
  out += '{';
  bool first = true;
  VisitFields(record, [&out, &first](const char* key, const auto& field) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    dump(out, field, isSecretKey(key));
  });
  out += '}';
}

}  // namespace

std::string DetailedForm(const Config& config) {
  std::string out;
  dump(out, config, false);
  return out;
}

}  // namespace mivra::config
