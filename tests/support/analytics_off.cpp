// Usage analytics stay off in every test binary, and in the programs its tests start, unless a test
// points them at a server of its own: no test may reach the real analytics service.
#include <cstdlib>

namespace {

const bool kAnalyticsOff = [] { return ::setenv("MIVRA_ANALYTICS_API_KEY", "", 1) == 0; }();

}  // namespace
