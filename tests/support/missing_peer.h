// What a test does when a local peer program cannot run here: under CI=true the peer must be there,
// so the test fails; elsewhere it is skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace mivra::testing {

// Whether a missing peer fails the test (CI=true) instead of skipping it.
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace mivra::testing

// Ends the current test when `why_not` (a text saying why a peer is missing) is not empty: a failure
// under CI=true, a skip otherwise.
#define MIVRA_REQUIRE_PEER(why_not)                      \
  do {                                                   \
    if (!(why_not).empty()) {                            \
      if (::mivra::testing::InCi()) FAIL() << (why_not); \
      GTEST_SKIP() << (why_not);                         \
    }                                                    \
  } while (false)
