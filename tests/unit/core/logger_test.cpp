#include "core/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/pseudo_terminal.h"

namespace mivra::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777u;
}

// A logger over a fresh directory; its terminal output goes to a file the test can read.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mivra-logger-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    terminal_fd_ = ::open((root_ / "terminal").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  void TearDown() override {
    ::close(terminal_fd_);
    fs::remove_all(root_);
  }
  std::unique_ptr<Logger> open() {
    auto opened = Logger::Open((root_ / "mivra").string(), terminal_fd_);
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    return std::move(*opened);
  }
  std::string logFile() { return testing::ReadFile(root_ / "mivra" / "installer.log"); }
  std::string terminal() { return testing::ReadFile(root_ / "terminal"); }

  fs::path root_;
  int terminal_fd_ = -1;
};

TEST_F(LoggerTest, CreatesTheDirectoryAndAFilePrivateToRoot) {
  const mode_t old_mask = ::umask(077);
  auto logger = open();
  ::umask(old_mask);
  EXPECT_EQ(modeOf(root_ / "mivra"), 0755u);
  EXPECT_EQ(modeOf(root_ / "mivra" / "installer.log"), 0600u);
  EXPECT_EQ(logger->LogFilePath, (root_ / "mivra" / "installer.log").string());
}

TEST_F(LoggerTest, AppendsToAnExistingFileAndTightensItsMode) {
  fs::create_directory(root_ / "mivra");
  std::ofstream(root_ / "mivra" / "installer.log") << "earlier run\n";
  fs::permissions(root_ / "mivra" / "installer.log", fs::perms(0644));
  open()->Infof("this run");
  EXPECT_THAT(logFile(), MatchesRegex("earlier run\n.*this run\n"));
  EXPECT_EQ(modeOf(root_ / "mivra" / "installer.log"), 0600u);
}

TEST_F(LoggerTest, SetupFailuresCarryTheirMessages) {
  auto nested = Logger::Open((root_ / "missing" / "mivra").string(), terminal_fd_);
  ASSERT_FALSE(nested.has_value()) << "only one directory level is created";
  EXPECT_EQ(nested.error().Message(), "can't create log directory \"" + (root_ / "missing" / "mivra").string() +
                                          "\": mkdir " + (root_ / "missing" / "mivra").string() +
                                          ": no such file or directory");
  fs::create_directories(root_ / "blocked" / "installer.log");
  auto blocked = Logger::Open((root_ / "blocked").string(), terminal_fd_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Message(), ::testing::StartsWith("error opening file \""));
}

TEST_F(LoggerTest, LineFormats) {
  const std::time_t when = 1'700'000'000;
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string time(stamp);

  EXPECT_EQ(FormatLine(Format::ColouredText, Level::Info, "hello", when), "\x1b[36mINFO\x1b[0m[" + time + "] hello\n");
  EXPECT_EQ(FormatLine(Format::ColouredText, Level::Warning, "w\n", when), "\x1b[33mWARN\x1b[0m[" + time + "] w\n");
  EXPECT_EQ(FormatLine(Format::ColouredText, Level::Fatal, "f", when), "\x1b[31mFATA\x1b[0m[" + time + "] f\n");
  EXPECT_EQ(FormatLine(Format::Json, Level::Error, "a <b> & \"c\"", when),
            R"({"level":"error","msg":"a <b> & \"c\"","time":")" + time + "\"}\n");
  EXPECT_EQ(FormatLine(Format::PlainText, Level::Info, "two words", when),
            "time=\"" + time + "\" level=info msg=\"two words\"\n");
  EXPECT_EQ(FormatLine(Format::PlainText, Level::Debug, "one", when), "time=\"" + time + "\" level=debug msg=one\n");
}

TEST_F(LoggerTest, EveryLineGoesToFileAndTerminalUnlessQuiet) {
  auto logger = open();
  logger->Infof("both %d", 1);
  logger->SetOutputToFile();
  logger->Infof("file only");
  logger->SetOutputToFileAndStdout();
  logger->Warnf("both again");
  EXPECT_THAT(logFile(), MatchesRegex(".*both 1\n.*file only\n.*both again\n"));
  EXPECT_THAT(terminal(), MatchesRegex(".*both 1\n.*both again\n"));
}

TEST_F(LoggerTest, ATerminalOnlyLoggerWritesNoFile) {
  auto logger = Logger::TerminalOnly(terminal_fd_);
  logger->Infof("line %d", 1);
  logger->ToFileWarnf("warning for the file");
  logger->Warnf("line %d", 2);
  EXPECT_THAT(terminal(), MatchesRegex(".*line 1\n.*line 2\n"));
  EXPECT_EQ(logger->GetFileOutput(), -1);
  EXPECT_FALSE(fs::exists(root_ / "mivra"));
}

TEST_F(LoggerTest, LevelFiltersLines) {
  auto logger = open();
  logger->Debugf("hidden");
  logger->SetLevel(Level::Debug);
  logger->Debugf("shown");
  EXPECT_THAT(logFile(), ::testing::Not(HasSubstr("hidden")));
  EXPECT_THAT(logFile(), HasSubstr("shown"));
}

TEST_F(LoggerTest, ToFileWarnfWritesTheFileOnlyThenRestoresBothOutputs) {
  auto logger = open();
  logger->SetOutputToFile();
  logger->ToFileWarnf("secret detail %s", "x");
  logger->Infof("after");
  EXPECT_THAT(logFile(), MatchesRegex(".*WARN.*secret detail x\n.*after\n"));
  EXPECT_EQ(terminal().find("secret detail"), std::string::npos);
  EXPECT_THAT(terminal(), HasSubstr("after"));
}

TEST_F(LoggerTest, ErrorSentryfReportsAfterLogging) {
  auto logger = open();
  std::vector<std::string> reports;
  logger->SetCrashReporter([&](const std::string& message) { reports.push_back(message); });
  logger->ErrorSentryf("failed to %s", "renew");
  EXPECT_EQ(reports, std::vector<std::string>{"failed to renew"});
  EXPECT_THAT(logFile(), HasSubstr("ERRO"));
}

TEST_F(LoggerTest, FatalfReportsLogsAndExitsWithOne) {
  EXPECT_EXIT(
      {
        auto logger = open();
        logger->SetCrashReporter([&](const std::string& message) { logger->Infof("reported: %s", message); });
        logger->Fatalf("failed to update: %s", "boom");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(logFile(), MatchesRegex(".*reported: failed to update: boom\n.*FATA.*failed to update: boom\n"));
  EXPECT_EXIT(open()->FatalNoReportf("no report"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LoggerTest, PrintlnIsNotALogEntry) {
  auto logger = open();
  logger->Println("a", 2, "c");
  EXPECT_EQ(terminal(), "a 2 c\n");
  EXPECT_EQ(logFile(), "");
}

TEST_F(LoggerTest, AStatusLineIsRedrawnBelowLaterLinesByItsOwnerAlone) {
  const auto drawn = [](const std::string& text) { return "\r" + text + "\x1b[K"; };
  const int first = 1;
  const int second = 2;
  auto logger = open();
  logger->ShowStatusLine(&first, "first 1/2");
  logger->ShowStatusLine(&second, "second, while the line is taken");
  logger->ShowStatusLine(&first, "first 2/2");
  logger->Println("printed");
  logger->EndStatusLine(&second);
  logger->Warnf("warned");
  logger->EndStatusLine(&first);
  logger->ShowStatusLine(&second, "second 1/1");
  logger->EndStatusLine(&second);
  logger->SetOutputToFile();
  logger->ShowStatusLine(&first, "quiet");
  logger->EndStatusLine(&first);
  logger->SetOutputToFileAndStdout();
  logger->Infof("after");

  const std::string shown = terminal();
  const std::string expected_start =
      drawn("first 1/2") + drawn("first 2/2") + "\r\x1b[Kprinted\n" + "first 2/2\x1b[K" + "\r\x1b[K\x1b[33mWARN";
  EXPECT_EQ(shown.substr(0, expected_start.size()), expected_start);
  EXPECT_THAT(shown, MatchesRegex("[^\n]*\n[^\n]*warned\nfirst 2/2\x1b\\[K\n\rsecond 1/1\x1b\\[K\n[^\n]*after\n"));
  EXPECT_THAT(logFile(), Not(HasSubstr("1/")));

  EXPECT_EXIT(
      {
        logger->ShowStatusLine(&first, "cut short");
        logger->FatalNoReportf("stopped");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(terminal(), MatchesRegex("(.|\n)*\rcut short\x1b\\[K\n[^\n]*FATA[^\n]*stopped\n"));
}

TEST_F(LoggerTest, AStatusLineFitsOneRowOfTheTerminal) {
  testing::PseudoTerminal terminal;
  winsize size{};
  size.ws_row = 5;
  size.ws_col = 20;
  ASSERT_EQ(::ioctl(terminal.Terminal(), TIOCSWINSZ, &size), 0);
  auto logger = Logger::TerminalOnly(terminal.Terminal());
  const int owner = 0;
  logger->ShowStatusLine(&owner, "pulling localhost/nxt/api:1.0.0: 1/2 layers, 0.0 MB");
  logger->EndStatusLine(&owner);
  EXPECT_EQ(terminal.ShownUntil("\n"), "pulling localhost/n\x1b[K\n");
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  auto logger = open();
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger->Infof("writer %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  writers.clear();
  std::istringstream lines(logFile());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, std::regex(".*writer \\d line \\d+ x{100}"))) << line;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace mivra::logger
