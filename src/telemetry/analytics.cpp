#include "telemetry/analytics.h"

namespace mivra::telemetry {

void Send(const Event& /*event*/) {}

}  // namespace mivra::telemetry
