#include "core/email_address.h"

#include <gtest/gtest.h>

namespace mivra::core {
namespace {

TEST(EmailAddressTest, AcceptsBareAddressesOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"admin@example.com", true},
      {"first.last+tag@mail.example.co.uk", true},
      {"o'brien@example.com", true},
      {"admin@localhost", true},
      {"\"with space\"@example.com", true},
      {"\"a@b\"@example.com", true},
      {"admin@[192.0.2.1]", true},
      {"пользователь@пример.рф", true},
      {"admin", false},
      {"admin@", false},
      {"@example.com", false},
      {"admin@@example.com", false},
      {"ad min@example.com", false},
      {".admin@example.com", false},
      {"admin.@example.com", false},
      {"ad..min@example.com", false},
      {"admin@example..com", false},
      {"admin@example.com.", false},
      {"Admin <admin@example.com>", false},
      {"admin@exam ple.com", false},
      {"\"unterminated@example.com", false},
      {"admin@[192.0.2.1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEmailAddress(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace mivra::core
