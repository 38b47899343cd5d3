// The bodies of the control plane's task messages, read as each task's payload and checked as its handler
// checks them.
#include "queue/task_payloads.h"

#include <cstdint>
#include <string>

#include "support/fuzz_support.h"

using namespace mivra;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::Text(data, size));
  const auto hostname = queue::ReadChangeHostnamePayload(body);
  if (hostname && !hostname->Hostname.empty()) (void)queue::CheckHostnameSyntax(hostname->Hostname);
  if (const auto prepare = queue::ReadPrepareUpdatePayload(body)) (void)queue::IsHttpsUrl(prepare->InstallerUrl);
  (void)queue::ReadRunUpdatePayload(body);
  return 0;
}
