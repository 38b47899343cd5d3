#include "docker/multiplexed_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace mivra::docker {
namespace {

// One frame: stream id, three zero bytes, big-endian length, payload.
std::string frame(unsigned char stream, const std::string& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string header = {static_cast<char>(stream), 0, 0, 0};
  for (const int shift : {24, 16, 8, 0}) header += static_cast<char>((size >> shift) & 0xff);
  return header + payload;
}

TEST(DemultiplexerTest, SplitsFramesArrivingInPiecesOfAnySize) {
  const std::string large(70000, 'x');  // a length that needs three bytes of the header
  const std::string stream =
      frame(1, "hello\n") + frame(2, "warn") + frame(1, "") + frame(0, "echo") + frame(2, "\n") + frame(1, large);
  for (const std::size_t piece : {1u, 3u, 7u, 8u, 9u, 4096u, 100000u}) {
    Demultiplexer output;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(output.Write(std::string_view(stream).substr(at, piece))) << "piece " << piece;
    }
    ASSERT_TRUE(output.Close()) << "piece " << piece;
    EXPECT_EQ(output.StdOut(), "hello\necho" + large) << "piece " << piece;
    EXPECT_EQ(output.StdErr(), "warn\n") << "piece " << piece;
  }
}

TEST(DemultiplexerTest, FailsOnUnknownStreamsAndEngineErrors) {
  struct Case {
    std::string stream;
    std::string error;
  };
  const Case cases[] = {
      {frame(1, "ok") + frame(5, "?"), "unrecognized input header: 5"},
      {frame(3, "exec failed"), "error from daemon in stream: exec failed"},
  };
  for (const Case& c : cases) {
    Demultiplexer output;
    auto written = output.Write(c.stream);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), c.error);
    // The stream stays failed.
    EXPECT_FALSE(output.Write(frame(1, "more")));
    EXPECT_FALSE(output.Close());
  }
}

TEST(DemultiplexerTest, AStreamCutInsideAFrameIsAnError) {
  struct Case {
    std::string stream;
    std::string error;
  };
  const std::string whole = frame(1, "hello");
  const Case cases[] = {
      {whole + whole.substr(0, 5), "unexpected end of output stream: frame header cut after 5 of 8 bytes"},
      {whole + whole.substr(0, 10), "unexpected end of output stream: 3 bytes of a frame missing"},
      {whole + whole.substr(0, 8), "unexpected end of output stream: 5 bytes of a frame missing"},
  };
  for (const Case& c : cases) {
    Demultiplexer output;
    ASSERT_TRUE(output.Write(c.stream));
    auto closed = output.Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), c.error);
    EXPECT_EQ(output.StdOut().substr(0, 5), "hello");
  }
}

}  // namespace
}  // namespace mivra::docker
