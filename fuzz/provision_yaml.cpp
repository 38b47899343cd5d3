// The provisioning file of -apply-config and -post-config: any text read as it, then validated.
#include <cstdint>

#include "provision/post_config.h"
#include "support/fuzz_support.h"

using namespace mivra;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = provision::ReadPostInstallConfig(fuzz::WriteInputFile(fuzz::Text(data, size)));
  if (read) (void)read->Validate();
  return 0;
}
