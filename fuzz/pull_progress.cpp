// A pull's progress stream as the engine sends it, JSON lines read by the program's reader into the pull's
// progress and summary. The first byte picks the size of the pieces the rest arrives in.
#include "docker/pull_progress.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "support/fuzz_support.h"

using namespace mivra;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view stream = fuzz::Text(data + 1, size - 1);
  docker::PullProgress progress;
  const auto read = [&stream, piece](std::span<char> buffer) -> core::Result<std::size_t> {
    const std::size_t count = std::min({piece, buffer.size(), stream.size()});
    std::memcpy(buffer.data(), stream.data(), count);
    stream.remove_prefix(count);
    return count;
  };
  (void)docker::ConsumePullProgress(read, [&progress](const nlohmann::json& message) { progress.Add(message); });
  (void)progress.Summary();
  return 0;
}
