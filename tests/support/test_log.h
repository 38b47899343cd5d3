// Every test binary logs to a log file of its own instead of /var/log/mivra.
#pragma once

#include <string>

namespace mivra::testing {

// The directory of the test binary's log file.
const std::string& TestLogDirectory();
// Everything logged since the last ClearTestLog.
std::string TestLogContents();
// Empties the test binary's log file.
void ClearTestLog();

}  // namespace mivra::testing
