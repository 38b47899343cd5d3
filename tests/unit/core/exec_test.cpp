#include "core/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_log.h"

namespace mivra::core {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

Command shell(std::string script) { return Command{"sh", {"-c", std::move(script)}}; }

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ClearTestLog(); }
  LocalRunner runner;
  Context background = Context::Background();
};

TEST_F(ExecTest, CommandTextEndsInABlankWithoutArguments) {
  EXPECT_EQ((Command{"uname", {}}).Text(), "uname ");
  EXPECT_EQ((Command{"ip", {"addr", "show"}}).Text(), "ip addr show");
}

TEST_F(ExecTest, CombinedOutputIsStdoutThenStderr) {
  const RunOutcome outcome = runner.ExecCode(background, shell("echo a >&2; sleep 0.05; echo b; printf 'c\\r\\n'"));
  EXPECT_EQ(outcome.output, "b\nc\na");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_FALSE(outcome.error.has_value());
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr("Start executing: sh -c echo a"));
  EXPECT_THAT(log, HasSubstr("Executed: sh -c echo a"));
}

TEST_F(ExecTest, NonZeroExitKeepsOutputAndStatus) {
  const RunOutcome outcome = runner.ExecCode(background, shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(outcome.output, "out\nerr");
  EXPECT_EQ(outcome.status, 3);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->Message(),
            R"(failed to execute "sh -c echo out; echo err >&2; exit 3" [out err]: exit status 3)");
  EXPECT_EQ(outcome.error->ExitStatus(), 3);

  const auto captured = runner.Exec(shell("echo out; echo err >&2; exit 3"));
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(
      captured.error().Message(),
      R"(failed "sh -c echo out; echo err >&2; exit 3" with stdErr: "err\n", stdOut: "out\n", exitStatus: exit status 3)");
}

TEST_F(ExecTest, SignalledProgramReportsMinusOne) {
  const RunOutcome outcome = runner.ExecCode(background, shell("echo before; kill -9 $$"));
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.output, "before");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_THAT(outcome.error->Message(), EndsWith("[before]: signal: killed"));
}

TEST_F(ExecTest, ProgramThatCannotStart) {
  const RunOutcome outcome = runner.ExecCode(background, Command{"no-such-program-here", {"x"}});
  EXPECT_EQ(outcome.status, -1);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(
      outcome.error->Message(),
      R"(failed to start "no-such-program-here x": exec: "no-such-program-here": executable file not found in $PATH)");

  const auto captured = runner.Exec(Command{"no-such-program-here", {"x"}});
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error().Message(), R"(failed "no-such-program-here x" with stdErr: "", stdOut: "", exitStatus: )"
                                        R"(exec: "no-such-program-here": executable file not found in $PATH)");
}

// Puts an executable "mivra-here" into a fresh working directory and restores PATH and the directory.
class WorkingDirectoryProgram {
 public:
  WorkingDirectoryProgram() {
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    saved_dir_ = std::filesystem::current_path();
    dir_ = std::filesystem::path(testing::TestLogDirectory()) / "cwd-program";
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "mivra-here") << "#!/bin/sh\necho ran from the working directory\n";
    std::filesystem::permissions(dir_ / "mivra-here", std::filesystem::perms::owner_all);
    std::filesystem::current_path(dir_);
  }
  ~WorkingDirectoryProgram() {
    std::filesystem::current_path(saved_dir_);
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  WorkingDirectoryProgram(const WorkingDirectoryProgram&) = delete;
  WorkingDirectoryProgram& operator=(const WorkingDirectoryProgram&) = delete;

 private:
  std::optional<std::string> saved_path_;
  std::filesystem::path saved_dir_;
  std::filesystem::path dir_;
};

TEST_F(ExecTest, SearchPathNeverReachesTheWorkingDirectory) {
  const WorkingDirectoryProgram program;
  for (const char* path : {static_cast<const char*>(nullptr), "", ":", "/nonexistent:", ".", "bin:/usr/bin"}) {
    SCOPED_TRACE(path != nullptr ? std::string("PATH=") + path : "PATH unset");
    if (path == nullptr) {
      ::unsetenv("PATH");
    } else {
      ::setenv("PATH", path, 1);
    }
    const RunOutcome outcome = runner.ExecNoLog(background, Command{"mivra-here", {}});
    ASSERT_TRUE(outcome.error.has_value()) << outcome.output;
    EXPECT_EQ(outcome.error->Message(),
              R"(failed to start "mivra-here ": exec: "mivra-here": executable file not found in $PATH)");
  }
}

TEST_F(ExecTest, DeadlineKillsTheProgram) {
  const auto started = Clock::now();
  const RunOutcome outcome = runner.ExecCode(background.WithTimeout(300ms), shell("exec sleep 30"));
  EXPECT_LT(Clock::now() - started, 25s);
  EXPECT_EQ(outcome.status, -1);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->Message(), R"(timed out to execute: "sh -c exec sleep 30")");
}

TEST_F(ExecTest, ContextEndKillsAProgramThatClosedItsOutput) {
  const Command quiet = shell("exec >/dev/null 2>&1 </dev/null; exec sleep 30");
  const auto started = Clock::now();
  const RunOutcome outcome = runner.ExecCode(background.WithTimeout(300ms), quiet);
  EXPECT_EQ(outcome.status, -1);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->Message(),
            R"(failed to execute "sh -c exec >/dev/null 2>&1 </dev/null; exec sleep 30" []: signal: killed)");

  const CapturedRun captured = runner.Capture(background.WithTimeout(300ms), quiet);
  ASSERT_TRUE(captured.error.has_value());
  EXPECT_EQ(captured.error->Message(), "signal: killed");
  EXPECT_TRUE(captured.deadline_passed);
  EXPECT_LT(Clock::now() - started, 25s);
}

TEST_F(ExecTest, EndedContextNeverStartsTheProgram) {
  const Context cancelled = background.WithCancel();
  cancelled.Cancel();
  const Context expired = background.WithDeadline(Clock::now() - 1s);
  const auto marker = std::filesystem::path(testing::TestLogDirectory()) / "started";
  for (const auto& [context, cause] :
       {std::pair{cancelled, "context canceled"}, std::pair{expired, "context deadline exceeded"}}) {
    SCOPED_TRACE(cause);
    std::filesystem::remove(marker);
    const RunOutcome outcome = runner.ExecCode(context, shell("touch " + marker.string()));
    EXPECT_EQ(outcome.status, -1);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->Message(), "failed to start \"sh -c touch " + marker.string() + "\": " + cause);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST_F(ExecTest, CancellationKillsTheProgramAndKeepsWhatItPrinted) {
  const Context cancellable = background.WithCancel();
  const auto cancelOnStart = [&](std::string_view message) {
    if (message == "started") cancellable.Cancel();
  };
  const RunOutcome outcome =
      runner.Execute(cancellable, std::monostate{}, {}, cancelOnStart, shell("echo started; exec sleep 30"));
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.output, "started");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->Message(),
            R"(failed to execute "sh -c echo started; exec sleep 30" [started]: signal: killed)");
}

TEST_F(ExecTest, OutputLinesAreLoggedVerbatim) {
  runner.ExecCode(background, shell("echo '100%d %s %q'"));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("] 100%d %s %q\n"));
  testing::ClearTestLog();
  runner.ExecNoLog(background, shell("echo hidden"));
  EXPECT_EQ(testing::TestLogContents(), "");
}

TEST_F(ExecTest, LineLengthLimit) {
  const std::string longest = "head -c " + std::to_string(kMaxLineLength) + " /dev/zero | tr '\\0' x";
  const RunOutcome fits = runner.ExecNoLog(background, shell(longest + "; echo"));
  EXPECT_FALSE(fits.error.has_value());
  EXPECT_EQ(fits.output.size(), kMaxLineLength);

  const RunOutcome too_long = runner.ExecNoLog(background, shell("echo first; " + longest + "; echo x; sleep 30"));
  EXPECT_EQ(too_long.status, -1);
  EXPECT_EQ(too_long.output, "first");
  ASSERT_TRUE(too_long.error.has_value());
  EXPECT_THAT(too_long.error->Message(), HasSubstr("failed to read from stdout \"sh -c echo first;"));
}

TEST_F(ExecTest, InputTextAndLargeOutputsNeverBlock) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "line " + std::to_string(i) + "\n";
  const RunOutcome outcome =
      runner.Execute(background, input, {}, NoLog(), shell("cat; cat /dev/null >&2; seq 1 100000 >&2"));
  ASSERT_FALSE(outcome.error.has_value()) << outcome.error->Message();
  EXPECT_TRUE(outcome.output.starts_with("line 0\nline 1\n"));
  EXPECT_NE(outcome.output.find("line 19999\n1\n2\n3\n"), std::string::npos);
  EXPECT_TRUE(outcome.output.ends_with("\n99999\n100000"));
}

TEST_F(ExecTest, ExtraEnvironmentOverridesInheritedEntries) {
  ::setenv("MIVRA_EXEC_TEST", "inherited", 1);
  const RunOutcome outcome = runner.Execute(background, std::monostate{}, {"MIVRA_EXEC_TEST=extra", "OTHER=1"}, NoLog(),
                                            shell("echo $MIVRA_EXEC_TEST $OTHER; env | grep -c ^MIVRA_EXEC_TEST="));
  EXPECT_EQ(outcome.output, "extra 1\n1");

  const RunOutcome malformed =
      runner.Execute(background, std::monostate{}, {"NOT_AN_ASSIGNMENT"}, NoLog(), shell("echo $MIVRA_EXEC_TEST"));
  ::unsetenv("MIVRA_EXEC_TEST");
  EXPECT_EQ(malformed.output, "inherited") << "an entry without '=' keeps the inherited environment";
}

TEST_F(ExecTest, ExecReturnsStdoutAsPrinted) {
  EXPECT_EQ(runner.Exec(shell("printf 'a\\nb\\n'; echo ignored >&2")).value(), "a\nb\n");
}

TEST_F(ExecTest, ExecRetryRunsBackToBackAndReturnsTheLastError) {
  const auto counter = std::filesystem::path(testing::TestLogDirectory()) / "retry-count";
  std::filesystem::remove(counter);
  const Command failing = shell("echo x >> " + counter.string() + "; n=$(wc -l < " + counter.string() + "); exit $n");
  const auto result = runner.ExecRetry(background, 3, failing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().ExitStatus(), 3);
  std::ifstream lines(counter);
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(lines), {}, '\n'), 3);
  const std::string log = testing::TestLogContents();
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = log.find("WARN", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 3u);

  EXPECT_TRUE(runner.ExecRetry(background, 0, failing).has_value());
  EXPECT_TRUE(runner.ExecRetry(background, 3, shell("true")).has_value());
}

struct Info {
  std::string name;
  int replicas = 0;
};
void from_json(const nlohmann::json& json, Info& info) {
  json.at("name").get_to(info.name);
  json.at("replicas").get_to(info.replicas);
}

TEST_F(ExecTest, ExecJsonDecodesOrReportsTheOutputAndTargetType) {
  Info info;
  ASSERT_TRUE(runner.ExecJson(info, shell(R"(echo '{"name":"api","replicas":2}')")).has_value());
  EXPECT_EQ(info.name, "api");
  EXPECT_EQ(info.replicas, 2);

  const auto failed = runner.ExecJson(info, shell("echo not json"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith(
                  R"(failed to decode JSON output "not json\n" to '*mivra::core::(anonymous namespace)::Info': )"));
}

}  // namespace
}  // namespace mivra::core
