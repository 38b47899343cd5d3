// The configuration file: any text read as config.yml, and a configuration read from it is saved and read
// back to the same document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/config_file.h"
#include "core/secrets.h"
#include "support/fuzz_support.h"

using namespace mivra;

// Reading a configuration registers its passwords and keys, the fresh random ones too. The process keeps
// them all, so that they would pile up with every input and slow each run down; this one keeps none (it
// masks nothing), and the linker takes this definition instead of the core's.
void mivra::core::RegisterSecret(std::string /*value*/) {}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::IsolateNetwork();  // reading resolves the registry's alias name
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = config::ReadConfig(fuzz::WriteInputFile(fuzz::Text(data, size)));
  if (read) {
    const std::string saved = config::EncodeConfig(*read);
    const auto again = config::ReadConfig(fuzz::WriteInputFile(saved));
    if (!again) {
      std::fprintf(stderr, "a saved configuration does not read back: %s\n%s", again.error().Message().c_str(),
                   saved.c_str());
      std::abort();
    }
    if (const std::string resaved = config::EncodeConfig(*again); resaved != saved) {
      std::fprintf(stderr, "a saved configuration reads back otherwise:\n%s\n--- read back as ---\n%s", saved.c_str(),
                   resaved.c_str());
      std::abort();
    }
  }
  fuzz::DiscardLog();
  return 0;
}
