// What a running pull shows: the layers and bytes of its progress messages as an in-place terminal line,
// and the warning when the messages stop coming.
#include "docker/pull_progress.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "docker/images.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;

const std::string kReference = "127.0.0.1:5000/nxt/api:1.1.0";

// A recorded progress stream of a pull of three layers, one of them already present.
std::string recordedProgress() {
  const char* tools = std::getenv("MIVRA_TEST_TOOLS");
  EXPECT_NE(tools, nullptr);
  return testing::ReadFile(std::string(tools != nullptr ? tools : ".") + "/../fixtures/pull/progress.jsonl");
}

// Reads `stream` in one piece, then its end.
StreamRead wholeStream(const std::string& stream) {
  return [stream, done = false](std::span<char> buffer) mutable -> core::Result<std::size_t> {
    if (std::exchange(done, true)) return 0;
    std::memcpy(buffer.data(), stream.data(), std::min(buffer.size(), stream.size()));
    return std::min(buffer.size(), stream.size());
  };
}

// Status lines on or off for one test.
class StatusLines {
 public:
  explicit StatusLines(bool on) { logger::SetStatusLines(on); }
  ~StatusLines() { logger::SetStatusLines(false); }
  StatusLines(const StatusLines&) = delete;
  StatusLines& operator=(const StatusLines&) = delete;
};

// A logger whose terminal is a file the test reads.
class TerminalLog {
 public:
  TerminalLog()
      : terminal_(::open((scratch_ / "terminal").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        log_(logger::Logger::Open(scratch_ / "log", terminal_).value()) {}
  ~TerminalLog() { ::close(terminal_); }
  TerminalLog(const TerminalLog&) = delete;
  TerminalLog& operator=(const TerminalLog&) = delete;

  logger::Logger& Log() { return *log_; }
  [[nodiscard]] std::string Terminal() const { return testing::ReadFile(scratch_ / "terminal"); }
  [[nodiscard]] std::string File() const { return testing::ReadFile(log_->LogFilePath); }

 private:
  testing::ScratchDir scratch_;
  int terminal_;
  std::unique_ptr<logger::Logger> log_;
};

// Pulls the recorded stream through a watch with status lines on or off; gives what the terminal showed.
std::string shownForRecordedPull(bool status_lines) {
  const StatusLines lines(status_lines);
  TerminalLog log;
  {
    PullWatch watch(log.Log(), kReference, 1h);
    auto consumed = ConsumePullProgress(wholeStream(recordedProgress()),
                                        [&watch](const nlohmann::json& message) { watch.Heard(message); });
    EXPECT_TRUE(consumed) << consumed.error().Message();
  }
  EXPECT_EQ(log.File(), "") << "the status line never reaches the log file";
  return log.Terminal();
}

TEST(PullWatchTest, DrawsEachChangeOfLayersAndMegabytesInPlaceAndEndsTheLine) {
  std::string expected;
  for (const char* summary : {"0/0 layers, 0.0 MB", "1/1 layers, 0.0 MB", "1/2 layers, 0.0 MB", "1/3 layers, 0.0 MB",
                              "1/3 layers, 4.2 MB", "1/3 layers, 12.0 MB", "1/3 layers, 12.4 MB", "2/3 layers, 12.4 MB",
                              "2/3 layers, 12.5 MB", "3/3 layers, 12.5 MB"}) {
    expected += "\rpulling " + kReference + ": " + summary + "\x1b[K";
  }
  EXPECT_EQ(shownForRecordedPull(true), expected + "\n");
  EXPECT_EQ(shownForRecordedPull(false), "");
}

TEST(PullProgressTest, IgnoresWhatItDoesNotKnow) {
  const std::string huge = "18446744073709551615";  // the largest count there is, twice
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::string summary;
  };
  const Case cases[] = {
      {"no messages", {}, "0/0 layers, 0.0 MB"},
      {"not objects", {"[1,2]", R"("Downloading")", "5", "null"}, "0/0 layers, 0.0 MB"},
      {"no usable id",
       {R"({"status":"Downloading","progressDetail":{"current":5}})", R"({"status":"Pull complete","id":7})",
        R"({"status":"Pull complete","id":""})", R"({"id":"a1"})"},
       "0/0 layers, 0.0 MB"},
      {"unknown fields and statuses",
       {R"({"status":"Retrying in 5 seconds","id":"a1","extra":{"x":[1]}})", R"({"status":"Pull complete","id":"b2"})"},
       "1/2 layers, 0.0 MB"},
      {"counts that are no byte counts",
       {R"({"status":"Downloading","progressDetail":{"current":2500000},"id":"a1"})",
        R"({"status":"Downloading","id":"a1"})", R"({"status":"Downloading","progressDetail":"half","id":"a1"})",
        R"({"status":"Downloading","progressDetail":{"current":-1},"id":"a1"})",
        R"({"status":"Downloading","progressDetail":{"current":1.5},"id":"a1"})",
        R"({"status":"Downloading","progressDetail":{"current":"7"},"id":"a1"})",
        R"({"status":"Downloading","progressDetail":{"current":100000000000000000000000000},"id":"a1"})"},
       "0/1 layers, 2.5 MB"},
      {"huge counts",
       {R"({"status":"Downloading","progressDetail":{"current":)" + huge + R"(},"id":"a1"})",
        R"({"status":"Downloading","progressDetail":{"current":)" + huge + R"(},"id":"b2"})"},
       "0/2 layers, 18446744073709.6 MB"},
  };
  for (const Case& c : cases) {
    PullProgress progress;
    for (const std::string& message : c.messages) progress.Add(nlohmann::json::parse(message));
    EXPECT_EQ(progress.Summary(), c.summary) << c.name;
  }
}

TEST(RegistryHostOfTest, NamesTheRegistryOfAReference) {
  EXPECT_EQ(RegistryHostOf(kReference), "127.0.0.1:5000");
  EXPECT_EQ(RegistryHostOf("123.dkr.ecr.us-west-2.amazonaws.com/nxt/api:1.2.3"), "123.dkr.ecr.us-west-2.amazonaws.com");
  EXPECT_EQ(RegistryHostOf("localhost/nxt/api:1.0.0"), "localhost");
  EXPECT_EQ(RegistryHostOf("library/redis:5.0-alpine"), "docker.io");
  EXPECT_EQ(RegistryHostOf("redis:5.0-alpine"), "docker.io");
}

TEST(PullWatchTest, WarnsOncePerSilenceNamingImageAndRegistry) {
  constexpr auto kSilence = 50ms;
  const std::string warning =
      R"(no pull progress for 50ms from registry "127.0.0.1:5000" for image "127.0.0.1:5000/nxt/api:1.1.0")";
  const auto warnings = [&warning] {
    const std::string log = testing::TestLogContents();
    std::size_t count = 0;
    for (std::size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++count;
    return count;
  };
  // Each read waits until the silence before it was reported and then some more, so that a repeated warning
  // would show; then it ends the silence with a message, or the stream.
  const auto silenceReported = [&warnings, kSilence](std::size_t count) {
    const auto reported = core::Poll(core::Context::Background(), 5ms, 30s, [&] { return warnings() >= count; });
    EXPECT_EQ(reported, core::PollOutcome::Satisfied) << "warning " << count;
    core::Context::Background().SleepFor(4 * kSilence);
  };
  const std::string message = R"({"status":"Waiting","progressDetail":{},"id":"a1"})"
                              "\n";
  testing::ClearTestLog();
  int reads = 0;
  PullWatch watch(logger::Get(), kReference, kSilence);
  auto consumed = ConsumePullProgress(
      [&](std::span<char> buffer) -> core::Result<std::size_t> {
        if (++reads == 3) return 0;
        silenceReported(static_cast<std::size_t>(reads));
        std::memcpy(buffer.data(), message.data(), message.size());
        return message.size();
      },
      [&watch](const nlohmann::json& heard) { watch.Heard(heard); });
  ASSERT_TRUE(consumed) << consumed.error().Message();
  EXPECT_EQ(warnings(), 2u) << testing::TestLogContents();
  EXPECT_THAT(testing::TestLogContents(), ::testing::HasSubstr("WARN"));
}

}  // namespace
}  // namespace mivra::docker
