// The update index and channel documents as the update service fetches them; a channel's update condition
// has its versions parsed as the service does before following it.
#include "update/channel_document.h"

#include <cstdint>
#include <string>

#include "support/fuzz_support.h"
#include "update/semver.h"

using namespace mivra;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::Text(data, size));
  (void)update::DecodeIndex(text);
  if (const auto channel = update::DecodeChannel(text)) {
    (void)update::ParseSemVer(channel->Version);
    (void)update::ParseSemVer(channel->Condition.FromVersion);
    (void)update::ParseSemVer(channel->Condition.ToVersion);
  }
  return 0;
}
