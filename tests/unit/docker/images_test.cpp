// Taking image references apart, the matching of references to the engine's tags, and the reading of
// a pull's progress stream.
#include "docker/images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace mivra::docker {
namespace {

using ::testing::Pair;

TEST(ImageTagTest, TakesTheTagOfARepositoryAndTag) {
  struct Case {
    std::string reference;
    std::string tag;  // empty: an error
    std::string error;
  };
  const Case cases[] = {
      {"api:1.2.3", "1.2.3", ""},
      {"localhost/nxt/api:1.0.1", "1.0.1", ""},
      {"localhost/nxt/api", "", R"(failed to get tag from "localhost/nxt/api": [localhost/nxt/api])"},
      {"127.0.0.1:5000/nxt/api:1.2.3", "1.2.3", ""},
      {"127.0.0.1:5000/nxt/api", "", R"(failed to get tag from "127.0.0.1:5000/nxt/api": [127.0.0.1 5000/nxt/api])"},
      {"localhost/nxt/api:1.0:1", "", R"(failed to get tag from "localhost/nxt/api:1.0:1": [localhost/nxt/api 1.0 1])"},
  };
  for (const Case& c : cases) {
    auto tag = ImageTag(c.reference);
    if (c.tag.empty()) {
      ASSERT_FALSE(tag) << c.reference;
      EXPECT_EQ(tag.error().Message(), c.error);
    } else {
      ASSERT_TRUE(tag) << tag.error().Message();
      EXPECT_EQ(*tag, c.tag);
    }
  }
}

TEST(ImageTrimRepoTest, GivesTheShortNameAndTagWithoutTheDigestOrTheRegistry) {
  EXPECT_THAT(ImageTrimRepo("123.dkr.ecr.us-west-2.amazonaws.com/nxt/api:1.2.3@sha256:0123abcd").value(),
              Pair("api", "1.2.3"));
  EXPECT_THAT(ImageTrimRepo("redis:5.0-alpine").value(), Pair("redis", "5.0-alpine"));
  EXPECT_THAT(ImageTrimRepo("localhost/nxt/workers:1.0.0").value(), Pair("workers", "1.0.0"));

  auto untagged = ImageTrimRepo("localhost/nxt/api@sha256:0123abcd");
  ASSERT_FALSE(untagged);
  EXPECT_EQ(untagged.error().Message(),
            R"(failed to get tag from "localhost/nxt/api@sha256:0123abcd": [localhost/nxt/api])");
  // A registry's port is no tag.
  EXPECT_THAT(ImageTrimRepo("127.0.0.1:5000/nxt/api:1.2.3@sha256:0123abcd").value(), Pair("api", "1.2.3"));
}

TEST(ImageReferenceMatchesTest, FullPublicRegistryFormsMatchTheShortTag) {
  struct Case {
    std::string reference;
    std::string tag;
    bool matches;
  };
  const Case cases[] = {
      {"localhost/nxt/api:1.0.0", "localhost/nxt/api:1.0.0", true},
      {"docker.io/library/redis:5.0-alpine", "redis:5.0-alpine", true},
      {"docker.io/bitnami/redis:5.0", "bitnami/redis:5.0", true},
      {"docker.io/redis:5.0-alpine", "redis:5.0-alpine", true},
      {"redis:5.0-alpine", "docker.io/library/redis:5.0-alpine", false},
      {"docker.io/library/redis:5.0-alpine", "redis:5.0", false},
      {"localhost/nxt/api:1.0.0", "localhost/nxt/api:1.0.1", false},
      {"quay.io/library/redis:5.0-alpine", "redis:5.0-alpine", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageReferenceMatches(c.reference, c.tag), c.matches) << c.reference << " against " << c.tag;
  }
}

// A stream handed over in pieces of `piece` bytes, then ending with `end` (success or an error).
StreamRead pieces(std::string stream, std::size_t piece, core::Result<std::size_t> end = 0) {
  return [stream = std::move(stream), piece, end, at = std::size_t{0}](std::span<char> buffer) mutable {
    if (at == stream.size()) return end;
    const std::size_t count = std::min({piece, buffer.size(), stream.size() - at});
    std::memcpy(buffer.data(), stream.data() + at, count);
    at += count;
    return core::Result<std::size_t>(count);
  };
}

// A progress line of `size` bytes, its closing "\r" included, without the line feed.
std::string longLine(std::size_t size) { return "{\"status\":\"" + std::string(size - 14, 'x') + "\"}\r"; }

TEST(ConsumePullProgressTest, ReadsToTheEndAndStopsAtAnErrorMessage) {
  const std::string kLineTooLong = "failed to read pull progress: a line is longer than 1 MiB";
  const std::string progress =
      "{\"status\":\"Pulling from nxt/api\",\"id\":\"1.0.0\"}\r\n"
      "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":1,\"total\":2},\"id\":\"abc\"}\r\n"
      "{\"status\":\"Status: Downloaded newer image for 127.0.0.1:5000/nxt/api:1.0.0\"}\r\n";
  const std::string lost_blob = R"({"errorDetail":{"message":"unknown blob"},"error":"unknown blob"})";
  struct Case {
    std::string name;
    std::string stream;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"whole stream", progress, ""},
      {"last line without a line end", progress + "{\"status\":\"done\"}", ""},
      {"empty stream", "", ""},
      {"error line", progress + lost_blob + "\r\n" + progress, "unknown blob"},
      {"error line at the end", progress + lost_blob, "unknown blob"},
      {"error without detail", progress + R"({"error":"manifest unknown"})" + "\n", "manifest unknown"},
      {"detail wins", R"({"errorDetail":{"message":"toomanyrequests: slow down"},"error":"short"})",
       "toomanyrequests: slow down"},
      {"not JSON", progress + "<html>\r\n", "failed to decode pull progress: invalid JSON"},
      {"line of 1 MiB", progress + longLine(1 << 20) + "\n" + progress, ""},
      {"line longer than 1 MiB", progress + longLine((1 << 20) + 1) + "\n" + progress, kLineTooLong},
      {"endless line", progress + longLine(4 << 20), kLineTooLong},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      auto consumed = ConsumePullProgress(pieces(c.stream, piece));
      if (c.error.empty()) {
        EXPECT_TRUE(consumed) << c.name << ": " << consumed.error().Message();
      } else {
        ASSERT_FALSE(consumed) << c.name << ", pieces of " << piece;
        EXPECT_EQ(consumed.error().Message(), c.error) << c.name;
      }
    }
  }
}

TEST(ConsumePullProgressTest, StopsReadingAtTheErrorAndReportsAReadFailure) {
  int reads = 0;
  const std::string stream = R"({"error":"unknown blob"})"
                             "\n";
  auto stopped = ConsumePullProgress([&](std::span<char> buffer) -> core::Result<std::size_t> {
    if (++reads > 1) return std::unexpected(core::Error("read after the error"));
    std::memcpy(buffer.data(), stream.data(), stream.size());
    return stream.size();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "unknown blob");
  EXPECT_EQ(reads, 1);

  auto cut =
      ConsumePullProgress(pieces("{\"status\":\"Downloading\"}\n", 5, std::unexpected(core::Error("unexpected EOF"))));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "unexpected EOF");
}

}  // namespace
}  // namespace mivra::docker
