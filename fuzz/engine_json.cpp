// The Engine API's JSON answers decoded into the records the program reads from them, as GetJson does.
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "docker/engine_types.h"
#include "support/fuzz_support.h"

using namespace mivra;

namespace {

// Decodes `json` into T the way GetJson does: a record of the wrong shape is an error, never a crash.
template <class T>
void decode(const nlohmann::json& json) {
  try {
    (void)json.get<T>();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the error GetJson returns
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(fuzz::Text(data, size), nullptr, false);
  if (json.is_discarded()) return 0;
  decode<docker::ContainerSummary>(json);
  decode<std::vector<docker::ContainerSummary>>(json);
  decode<docker::ExecInspect>(json);
  return 0;
}
