/*
 * Checks the gzip and bzip2 decoders and the size limit by chaining sources: PiecesSource hands
 * out prepared data in pieces, a wrapper turns it into another source, and readAll drains that
 * until it ends or fails. A read of 0 bytes means the end, and decoding errors come out of Read.
 * Varying the piece sizes shows that the result does not depend on where input or output is cut.
 */
#include "update/decompress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "unit/update/compression.h"

namespace mivra::update {
namespace {

using testing::Bzip2;
using testing::Gzip;

// Hands out its text at most `piece` bytes at a time.
class PiecesSource final : public ByteSource {
 public:
  PiecesSource(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  core::Result<std::size_t> Read(std::span<char> buffer) override {
    // At the end of the text the count is 0, and it stays 0 on later calls, since offset_ never
    // passes the size.
    const std::size_t count = std::min({buffer.size(), piece_, text_.size() - offset_});
    std::memcpy(buffer.data(), text_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// Everything `source` gives, read `piece` bytes at a time, or the error that ended it.
core::Result<std::string> readAll(ByteSource& source, std::size_t piece) {
  std::string all;
  // `piece` must be above 0: an empty buffer receives 0 bytes, which reads as the end.
  std::string buffer(piece, '\0');
  while (true) {
    auto received = source.Read(buffer);
    if (!received) return std::unexpected(received.error());
    if (*received == 0) return all;
    all.append(buffer, 0, *received);
  }
}

using Wrap = std::function<std::unique_ptr<ByteSource>(std::unique_ptr<ByteSource>)>;

const Wrap kGzip = [](std::unique_ptr<ByteSource> source) { return GzipSource(std::move(source)); };
const Wrap kBzip2 = [](std::unique_ptr<ByteSource> source) { return Bzip2Source(std::move(source)); };
// Bzip2IfMarked can fail already while it looks for the mark, and Wrap has no way to return an
// error, so it is thrown and fails the test.
const Wrap kMarked = [](std::unique_ptr<ByteSource> source) -> std::unique_ptr<ByteSource> {
  auto content = Bzip2IfMarked(std::move(source));
  if (!content) throw std::runtime_error(content.error().Message());
  return std::move(*content);
};

TEST(DecompressTest, DecodesStreamsInAnyPieces) {
  const std::string first = testing::Script("first", 3000);
  const std::string second = testing::Script("second", 100);
  struct Case {
    std::string name;
    Wrap wrap;
    std::string data;
    std::string content;
  };
  // Inputs as short as "B" and "" have to come through unchanged, so the bytes read while looking
  // for the mark must not be lost.
  const Case cases[] = {
      {"gzip", kGzip, Gzip(first), first},
      {"gzip members in a row", kGzip, Gzip(first) + Gzip(second), first + second},
      {"bzip2", kBzip2, Bzip2(first), first},
      {"bzip2 streams in a row", kBzip2, Bzip2(first) + Bzip2(second), first + second},
      {"marked bzip2", kMarked, Bzip2(second), second},
      {"unmarked", kMarked,
       "\x7f"
       "ELF" +
           second,
       "\x7f"
       "ELF" +
           second},
      {"one byte", kMarked, "B", "B"},
      {"nothing", kMarked, "", ""},
  };
  // Input and output pieces of one byte, of odd sizes and of whole buffers.
  const std::pair<std::size_t, std::size_t> pieces[] = {{1, 1}, {7, 4093}, {1 << 20, 1 << 16}};
  for (const Case& test : cases) {
    // With {1, 1} even the mark and the headers arrive split. At 1 << 20 the whole input fits one
    // read, while the 3000 lines of `first`, 63 bytes each or about 189000 bytes, need several
    // output buffers of 65536.
    for (const auto& [in, out] : pieces) {
      auto source = test.wrap(std::make_unique<PiecesSource>(test.data, in));
      auto content = readAll(*source, out);
      ASSERT_TRUE(content.has_value()) << test.name << " " << in << "/" << out << ": " << content.error().Message();
      EXPECT_TRUE(*content == test.content) << test.name << " " << in << "/" << out;
      std::string after(8, '\0');
      EXPECT_EQ(source->Read(after), 0u) << test.name << ": the end stays the end";
    }
  }
}

TEST(DecompressTest, BrokenDataIsAnError) {
  const std::string text = testing::Script("text", 200);
  const std::string gzip = Gzip(text);
  const std::string bzip2 = Bzip2(text);
  struct Case {
    std::string name;
    Wrap wrap;
    std::string data;
    std::string message;
  };
  // A gzip member ends with 8 bytes of checksum and length. Cutting 5 leaves all the compressed
  // data but only part of these, and that is still an error. In the corrupt bzip2 case bytes 40 to
  // 139 are overwritten and the length stays the same.
  const Case cases[] = {
      {"empty gzip", kGzip, "", "gzip: unexpected EOF"},
      {"truncated gzip", kGzip, gzip.substr(0, gzip.size() - 5), "gzip: unexpected EOF"},
      {"gzip followed by junk", kGzip, gzip + "junk", "gzip: incorrect header check"},
      {"not gzip", kGzip, text, "gzip: incorrect header check"},
      {"truncated bzip2", kBzip2, bzip2.substr(0, bzip2.size() / 2), "bzip2: unexpected EOF"},
      {"corrupt bzip2", kBzip2, bzip2.substr(0, 40) + std::string(100, 'x') + bzip2.substr(140),
       "bzip2: data integrity error"},
      {"marked but no bzip2", kMarked, "BZ is not bzip2", "bzip2: bad magic value"},
  };
  for (const Case& test : cases) {
    auto source = test.wrap(std::make_unique<PiecesSource>(test.data, 1000));
    auto content = readAll(*source, 4096);
    ASSERT_FALSE(content.has_value()) << test.name;
    EXPECT_EQ(content.error().Message(), test.message) << test.name;
  }
}

TEST(DecompressTest, SizeLimitEndsContentThatGrowsPastIt) {
  // A gzip stream of 10000 bytes that compresses to far fewer: the limit counts what comes out.
  const std::string data(10000, 'a');
  struct Case {
    std::size_t limit;
    std::size_t piece;
    bool fits;
  };
  // The limit itself is allowed: 10000 bytes pass at 10000 and fail at 9999, whether read in
  // one-byte pieces or larger ones.
  const Case cases[] = {{10000, 4096, true}, {10000, 1, true}, {20000, 4096, true},
                        {9999, 4096, false}, {9999, 1, false}, {0, 4096, false}};
  for (const Case& test : cases) {
    auto source = SizeLimitedSource(kGzip(std::make_unique<PiecesSource>(Gzip(data), 1000)), test.limit);
    auto content = readAll(*source, test.piece);
    if (test.fits) {
      ASSERT_TRUE(content.has_value()) << test.limit << ": " << content.error().Message();
      EXPECT_EQ(*content, data) << test.limit;
    } else {
      ASSERT_FALSE(content.has_value()) << test.limit;
      EXPECT_EQ(content.error().Message(), "content exceeds " + std::to_string(test.limit) + " bytes") << test.limit;
    }
  }
  // A limit of 0 is no error in itself: only a byte past the limit is, and here none comes.
  auto empty = SizeLimitedSource(std::make_unique<PiecesSource>("", 1), 0);
  EXPECT_EQ(readAll(*empty, 16).value_or("failed"), "");
}

}  // namespace
}  // namespace mivra::update
