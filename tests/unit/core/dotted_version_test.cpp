// Comparing dotted version numbers.
#include "core/dotted_version.h"

#include <gtest/gtest.h>

namespace mivra::core {
namespace {

TEST(DottedVersionTest, ComparesComponentByComponent) {
  struct Case {
    std::string_view left, right;
    std::optional<std::strong_ordering> order;
  };
  const Case cases[] = {
      {"10", "10.00", std::strong_ordering::equal},
      {"18.04", "18.05", std::strong_ordering::less},
      {"18.10", "18.05", std::strong_ordering::greater},
      {"8.5", "8.99", std::strong_ordering::less},
      {"7.9.2009", "7.99", std::strong_ordering::less},
      {"20", "20.00.0", std::strong_ordering::equal},
      {"bookworm/sid", "10", std::nullopt},
      {"10.", "10", std::nullopt},
      {"", "1", std::nullopt},
      {"-1", "1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareDottedVersions(c.left, c.right), c.order) << c.left << " " << c.right;
}

}  // namespace
}  // namespace mivra::core
