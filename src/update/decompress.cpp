/*
 * Builds chains of byte sources in which a read at the outer end pulls data through the ones
 * beneath. Decoder holds the loop shared by both formats, with the input buffer and the stream
 * state, and leaves the codec calls to its two subclasses. Bzip2IfMarked reads two bytes to choose
 * a path and puts them back in front with PrefixedSource, while SizeLimited counts what passes. A
 * source owns the one below it, so destroying the outermost frees the chain.
 */
#include "update/decompress.h"

#define ZLIB_CONST
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "core/go_format.h"

namespace mivra::update {
namespace {

// Compressed input read from the source at a time.
constexpr std::size_t kInputChunk = 64 * 1024;

// What one call of a codec did.
struct Step {
  // Either count may be 0 on its own: a codec can take in a header without giving output, or hand
  // out data it still holds without taking input.
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool stream_end = false;
};

// Feeds compressed input from a source to a codec, piece by piece; a stream that ends may be
// followed by another, and the data ends only where a stream does.
class Decoder : public ByteSource {
 public:
  // The buffer gets its full size once and keeps it, because Read fills all of it and pending_
  // points into it.
  explicit Decoder(std::unique_ptr<ByteSource> compressed)
      : compressed_(std::move(compressed)), input_(kInputChunk, '\0') {}

  core::Result<std::size_t> Read(std::span<char> buffer) final {
    // Goes on until there is output, since returning 0 would tell the reader that the data has
    // ended. An empty buffer gets 0 at once and changes nothing.
    while (!buffer.empty() && state_ != State::Finished) {
      // Refilled only when the codec has taken everything, as a read overwrites the bytes that
      // pending_ points to.
      if (pending_.empty()) {
        auto filled = compressed_->Read(input_);
        if (!filled) return std::unexpected(filled.error());
        if (*filled == 0) {
          // The input may end only between streams and after at least one. Empty input fails
          // because streams_ is still 0, and input cut off inside a stream fails because of the
          // state.
          if (state_ == State::BetweenStreams && streams_ > 0) {
            state_ = State::Finished;
            break;
          }
          return std::unexpected(core::Errorf("%s: unexpected EOF", name()));
        }
        pending_ = std::string_view(input_.data(), *filled);
      }
      // There is input at hand here, so a further stream is begun only when bytes follow the last
      // one. If they do not form a stream, the read fails.
      if (state_ == State::BetweenStreams) {
        if (auto started = start(); !started) return std::unexpected(started.error());
        state_ = State::InStream;
        ++streams_;
      }
      // Both libraries count the room in an unsigned int, so a larger buffer is used in part and
      // the caller gets a short read. The input needs no such cut, being at most kInputChunk long.
      const auto step = decompress(pending_, buffer.first(std::min<std::size_t>(buffer.size(), UINT_MAX)));
      if (!step) return std::unexpected(step.error());
      pending_.remove_prefix(step->consumed);
      // Recorded before the return below, because the call that ends a stream may also deliver its
      // last bytes.
      if (step->stream_end) state_ = State::BetweenStreams;
      if (step->produced > 0) return step->produced;
      // Without this the loop would repeat the same call with the same input and room for ever.
      if (step->consumed == 0 && !step->stream_end)
        return std::unexpected(core::Errorf("%s: decompression made no progress", name()));
    }
    return 0;
  }

 protected:
  // "gzip" or "bzip2", for messages.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Prepares the codec for a new stream.
  virtual core::Result<void> start() = 0;
  // Decompresses from `input` (not empty) into `output` (not empty, at most UINT_MAX bytes).
  virtual core::Result<Step> decompress(std::string_view input, std::span<char> output) = 0;

 private:
  // BetweenStreams is also the state at the start, which is why streams_ is counted. Once
  // Finished, further reads return 0 without asking the source again.
  enum class State { BetweenStreams, InStream, Finished };

  std::unique_ptr<ByteSource> compressed_;
  std::string input_;
  std::string_view pending_;  // input not yet handed to the codec
  State state_ = State::BetweenStreams;
  int streams_ = 0;
};

class GzipDecoder final : public Decoder {
 public:
  using Decoder::Decoder;
  ~GzipDecoder() override {
    if (initialised_) ::inflateEnd(&stream_);
  }
  // A copy would share the codec's inner state, and both destructors would free it.
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

 private:
  [[nodiscard]] std::string_view name() const override { return "gzip"; }

  core::Result<void> start() override {
    // Adding 16 makes zlib expect a gzip header and trailer, and MAX_WBITS allows the largest
    // window. The first stream allocates the state; later ones reset it and keep these settings.
    const int status = initialised_ ? ::inflateReset(&stream_) : ::inflateInit2(&stream_, 16 + MAX_WBITS);
    if (status != Z_OK) return std::unexpected(failure(status));
    initialised_ = true;
    return {};
  }

  core::Result<Step> decompress(std::string_view input, std::span<char> output) override {
    stream_.next_in = reinterpret_cast<const Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(output.data());
    stream_.avail_out = static_cast<uInt>(output.size());
    const int status = ::inflate(&stream_, Z_NO_FLUSH);
    // Z_BUF_ERROR is not fatal in zlib: it says that this call could make no progress. It goes
    // back as a Step, for Read to judge by the counts.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return std::unexpected(failure(status));
    // zlib lowers both avail fields as it works, so the differences are what was used: 65536 bytes
    // given and 100 left make 65436 consumed.
    return Step{input.size() - stream_.avail_in, output.size() - stream_.avail_out, status == Z_STREAM_END};
  }

  core::Error failure(int status) const {
    return core::Errorf("gzip: %s", stream_.msg != nullptr ? stream_.msg : ::zError(status));
  }

  z_stream stream_{};
  bool initialised_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  using Decoder::Decoder;
  ~Bzip2Decoder() override {
    if (initialised_) ::BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

 private:
  [[nodiscard]] std::string_view name() const override { return "bzip2"; }

  core::Result<void> start() override {
    // libbz2 has no reset, so the ended stream is torn down and a new one set up. The flag is
    // false in between, so that the destructor does not end a stream whose setup failed.
    if (initialised_) ::BZ2_bzDecompressEnd(&stream_);
    stream_ = bz_stream{};
    initialised_ = false;
    if (const int status = ::BZ2_bzDecompressInit(&stream_, 0, 0); status != BZ_OK)
      return std::unexpected(failure(status));
    initialised_ = true;
    return {};
  }

  core::Result<Step> decompress(std::string_view input, std::span<char> output) override {
    stream_.next_in = const_cast<char*>(input.data());  // bzlib only reads the input
    stream_.avail_in = static_cast<unsigned int>(input.size());
    stream_.next_out = output.data();
    stream_.avail_out = static_cast<unsigned int>(output.size());
    const int status = ::BZ2_bzDecompress(&stream_);
    // BZ_OK also comes back when the input has run out, so a stall shows only in the two counts of
    // the Step.
    if (status != BZ_OK && status != BZ_STREAM_END) return std::unexpected(failure(status));
    return Step{input.size() - stream_.avail_in, output.size() - stream_.avail_out, status == BZ_STREAM_END};
  }

  static core::Error failure(int status) {
    switch (status) {
      case BZ_DATA_ERROR_MAGIC:
        return core::Error("bzip2: bad magic value");
      case BZ_DATA_ERROR:
        return core::Error("bzip2: data integrity error");
      case BZ_MEM_ERROR:
        return core::Error("bzip2: out of memory");
      default:
        return core::Errorf("bzip2: error %d", status);
    }
  }

  bz_stream stream_{};
  bool initialised_ = false;
};

// Bytes already read from a source, then the rest of it.
class PrefixedSource final : public ByteSource {
 public:
  PrefixedSource(std::string prefix, std::unique_ptr<ByteSource> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

  core::Result<std::size_t> Read(std::span<char> buffer) override {
    // One read never mixes the two parts: with a prefix of 2 bytes, a request for 100 returns 2,
    // and the next one goes to the rest.
    if (offset_ == prefix_.size()) return rest_->Read(buffer);
    const std::size_t count = std::min(buffer.size(), prefix_.size() - offset_);
    std::memcpy(buffer.data(), prefix_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::unique_ptr<ByteSource> rest_;
};

// The bytes of a source up to a limit.
class SizeLimited final : public ByteSource {
 public:
  SizeLimited(std::unique_ptr<ByteSource> source, std::size_t max_bytes)
      : source_(std::move(source)), max_bytes_(max_bytes) {}

  core::Result<std::size_t> Read(std::span<char> buffer) override {
    // One byte more than allowed shows whether the content goes on past the limit.
    const std::size_t room = max_bytes_ - delivered_ + 1;
    // With a limit of 10 and 8 delivered, room is 3. Content that ends at 10 passes, while a third
    // byte makes the total 11 and fails below.
    auto received = source_->Read(buffer.first(std::min(buffer.size(), room)));
    if (!received) return received;
    delivered_ += *received;
    // delivered_ stays above the limit after this, so later reads fail as well.
    if (delivered_ > max_bytes_) return std::unexpected(core::Errorf("content exceeds %d bytes", max_bytes_));
    return received;
  }

 private:
  std::unique_ptr<ByteSource> source_;
  std::size_t max_bytes_;
  std::size_t delivered_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> SizeLimitedSource(std::unique_ptr<ByteSource> source, std::size_t max_bytes) {
  return std::make_unique<SizeLimited>(std::move(source), max_bytes);
}

std::unique_ptr<ByteSource> GzipSource(std::unique_ptr<ByteSource> compressed) {
  return std::make_unique<GzipDecoder>(std::move(compressed));
}

std::unique_ptr<ByteSource> Bzip2Source(std::unique_ptr<ByteSource> compressed) {
  return std::make_unique<Bzip2Decoder>(std::move(compressed));
}

core::Result<std::unique_ptr<ByteSource>> Bzip2IfMarked(std::unique_ptr<ByteSource> source) {
  std::string head(2, '\0');
  std::size_t have = 0;
  // A source may hand over a single byte at a time, so reading goes on until there are two or it
  // ends. Shorter content is passed on unchanged.
  while (have < head.size()) {
    auto received = source->Read(std::span<char>(head).subspan(have));
    if (!received) return std::unexpected(received.error());
    if (*received == 0) break;
    have += *received;
  }
  head.resize(have);
  // Compared now because the next line moves head away.
  const bool bzip2 = head == "BZ";
  auto content = std::make_unique<PrefixedSource>(std::move(head), std::move(source));
  if (bzip2) return Bzip2Source(std::move(content));
  return content;
}

}  // namespace mivra::update
