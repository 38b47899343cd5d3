// Reading gzip and bzip2 data as it arrives, without holding all of it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "core/error.h"

namespace mivra::update {

// Bytes handed over piece by piece.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buffer.size() bytes; 0 at the end.
  virtual core::Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// The content of the gzip data (one member or several in a row) read from `compressed`.
std::unique_ptr<ByteSource> GzipSource(std::unique_ptr<ByteSource> compressed);
// The content of the bzip2 data (one stream or several in a row) read from `compressed`.
std::unique_ptr<ByteSource> Bzip2Source(std::unique_ptr<ByteSource> compressed);
// The content of `source`, decompressed when its first two bytes are "BZ" (a bzip2 stream).
core::Result<std::unique_ptr<ByteSource>> Bzip2IfMarked(std::unique_ptr<ByteSource> source);
// The bytes of `source`; a read past the first `max_bytes` fails with "content exceeds <max_bytes> bytes".
std::unique_ptr<ByteSource> SizeLimitedSource(std::unique_ptr<ByteSource> source, std::size_t max_bytes);

}  // namespace mivra::update
