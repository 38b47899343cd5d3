// The engine's multiplexed output of a command run in a container. The first byte picks the size of the
// pieces the rest arrives in; however it is cut, the stream splits the same as when handed over whole.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "docker/multiplexed_stream.h"
#include "support/fuzz_support.h"

using namespace mivra;

namespace {

// Writes `stream` in pieces of `piece` bytes, then closes it; whether all went well.
bool demultiplex(docker::Demultiplexer& demultiplexer, std::string_view stream, std::size_t piece) {
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (!demultiplexer.Write(stream.substr(at, std::min(piece, stream.size() - at)))) return false;
  }
  return demultiplexer.Close().has_value();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view stream = fuzz::Text(data + 1, size - 1);
  docker::Demultiplexer in_pieces;
  docker::Demultiplexer whole;
  const bool pieces_ok = demultiplex(in_pieces, stream, piece);
  const bool whole_ok = demultiplex(whole, stream, std::max<std::size_t>(stream.size(), 1));
  if (pieces_ok != whole_ok ||
      (whole_ok && (in_pieces.StdOut() != whole.StdOut() || in_pieces.StdErr() != whole.StdErr()))) {
    std::fprintf(stderr, "the stream splits otherwise in pieces of %zu bytes\n", piece);
    std::abort();
  }
  return 0;
}
