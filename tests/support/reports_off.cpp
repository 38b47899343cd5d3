// Usage analytics and crash reports stay off in every test binary, and in the programs its tests
// start, unless a test points them at a server of its own: no test may reach the maker's services.
#include <cstdlib>

namespace {

const bool kReportsOff = [] {
  return ::setenv("MIVRA_ANALYTICS_API_KEY", "", 1) == 0 && ::setenv("MIVRA_CRASH_REPORT_DSN", "", 1) == 0;
}();

}  // namespace
