/*
 * Checks the closing report of an installation in its two forms, a single JSON object and a text
 * for people. The same two sample messages, one successful and one with issues, go through both
 * forms, and the output is caught from standard output or taken directly as a string. Colour is
 * tested separately from wording: a pseudo-terminal stands in for standard output to show when
 * escape codes are chosen.
 */
#include "install/final_message.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/strings.h"
#include "support/pseudo_terminal.h"
#include "unit/net/net_test_support.h"

namespace mivra::install {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const config::User kAlice{
    .AuthLink = "https://panel.test/auth/link?id=1&sig=<ab>", .Email = "alice@panel.test", .Password = "Pa55-alice"};
const config::User kBob{
    .AuthLink = "https://panel.test/auth/link?id=2", .Email = "bob@panel.test", .Password = "Pa55-bob"};

// Two administrators, given out of order, and no issue.
FinalMessage successful() {
  // The map sorts by its key, the e-mail address, so alice comes before bob in the output although
  // bob is listed first.
  return FinalMessage{.AppURL = "https://panel.test:443/admin",
                      .Admins = std::map<std::string, config::User>{{kBob.Email, kBob}, {kAlice.Email, kAlice}},
                      .Success = true};
}

// One administrator created before two problems.
FinalMessage withIssues() {
  // Success is not set and is expected as false. The second issue carries quotes, which JSON must
  // escape, and a percent sign, which would be damaged if the text were ever used as a format
  // string.
  return FinalMessage{.AppURL = "https://panel.test:443/admin",
                      .Admins = std::map<std::string, config::User>{{kAlice.Email, kAlice}},
                      .Issues = {"The API service was not started.", "failed to create admin \"bob\": 100% wrong"}};
}

// What PrintJsonFinalMessage writes on standard output.
std::string printedJson(const FinalMessage& message) {
  ::testing::internal::CaptureStdout();
  PrintJsonFinalMessage(message);
  return ::testing::internal::GetCapturedStdout();
}

TEST(FinalMessageJsonTest, WritesOneObjectInItsKeyOrderByteForByte) {
  // Without issues the "issues" key is left out altogether, not written as an empty list. The
  // object ends with one newline.
  EXPECT_EQ(printedJson(successful()),
            R"({"app_url":"https://panel.test:443/admin","admins":{)"
            R"("alice@panel.test":{"auth_link":"https://panel.test/auth/link?id=1&sig=<ab>",)"
            R"("email":"alice@panel.test","password":"Pa55-alice"},)"
            R"("bob@panel.test":{"auth_link":"https://panel.test/auth/link?id=2","email":"bob@panel.test",)"
            R"("password":"Pa55-bob"}},"success":true})"
            "\n");
  EXPECT_EQ(printedJson(withIssues()),
            R"({"app_url":"https://panel.test:443/admin","admins":{)"
            R"("alice@panel.test":{"auth_link":"https://panel.test/auth/link?id=1&sig=<ab>",)"
            R"("email":"alice@panel.test","password":"Pa55-alice"}},)"
            R"("issues":["The API service was not started.","failed to create admin \"bob\": 100% wrong"],)"
            R"("success":false})"
            "\n");
  // Admins that were never set give null, while the unset address gives an empty string and the
  // key stays.
  EXPECT_EQ(printedJson(FinalMessage{.Issues = {"failed to create directories"}}),
            R"({"app_url":"","admins":null,"issues":["failed to create directories"],"success":false})"
            "\n");
}

TEST(FinalMessageJsonTest, TheJsonFormatPrintsOnlyTheObject) {
  ::testing::internal::CaptureStdout();
  PrintFinalMessage(withIssues(), "json");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // printedJson starts a capture of its own, so the first capture has to be finished before this
  // call.
  EXPECT_EQ(printed, printedJson(withIssues()));
}

// The text report in English, whatever language the test's environment names.
class FinalMessageTextTest : public ::testing::Test {
  // As a member it is in place before a test body runs, so the comparisons with English text hold
  // for each test of this fixture.
  testing::ScopedEnv lang_{"LANG", "C.UTF-8"};
};

TEST_F(FinalMessageTextTest, WithoutATerminalTheReportHasNoEscapes) {
  ::testing::internal::CaptureStdout();
  // Captured output is not a terminal, so the report has to come out plain even though the format
  // is the one that can have colours.
  PrintFinalMessage(successful(), "text");
  const std::string text = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_THAT(text, HasSubstr("|_|  |_|___|  \\_/  |_| \\_\\/_/   \\_\\\n"));
  EXPECT_THAT(text, HasSubstr("\n\n\nThe installation has been completed successfully\n\n\n"));
  EXPECT_THAT(text, HasSubstr("URL: https://panel.test:443/admin\n"
                              "Username: alice@panel.test\n"
                              "Password: Pa55-alice\n"
                              "One-time link: https://panel.test/auth/link?id=1&sig=<ab>\n\n"
                              "URL: https://panel.test:443/admin\n"
                              "Username: bob@panel.test\n"
                              "Password: Pa55-bob\n"
                              "One-time link: https://panel.test/auth/link?id=2\n\n"));
  EXPECT_THAT(text, Not(HasSubstr("issues")));
  // The pictures end where the title begins; none of their lines is wider than 60 columns.
  std::size_t lines = 0;
  // The text up to the first run of three newlines is the picture part; each of its lines is
  // measured on its own.
  for (const std::string& line : core::Split(text.substr(0, text.find("\n\n\n")), '\n')) {
    EXPECT_LE(line.size(), 60u) << line;
    ++lines;
  }
  EXPECT_GE(lines, 20u);
}

TEST_F(FinalMessageTextTest, IssuesReplaceThePicturesAndFollowTheAdministrators) {
  const std::string text = FinalMessageText(withIssues(), false);
  // The text starts with the blank lines before the title, which shows that no picture is printed
  // when there are issues.
  EXPECT_EQ(text,
            "\n\n\nThe MIVRA installation has finished with issues.\n\n\n"
            "URL: https://panel.test:443/admin\n"
            "Username: alice@panel.test\n"
            "Password: Pa55-alice\n"
            "One-time link: https://panel.test/auth/link?id=1&sig=<ab>\n\n"
            "The following issues occurred during installation:\n"
            " -  The API service was not started.\n"
            " -  failed to create admin \"bob\": 100% wrong\n");
}

TEST_F(FinalMessageTextTest, ColoursWrapEachTextInItsCodeAndAReset) {
  const std::string text = FinalMessageText(withIssues(), true);
  // In these codes 31 is red, 32 green, 36 cyan and 37 white, and 0 resets. Labels and values are
  // wrapped separately, so the space between them stays uncoloured.
  EXPECT_THAT(text, HasSubstr("\x1b[31mThe MIVRA installation has finished with issues.\x1b[0m"));
  EXPECT_THAT(text, HasSubstr("\x1b[32mPassword:\x1b[0m \x1b[37mPa55-alice\x1b[0m\n"));
  EXPECT_THAT(text, HasSubstr(" -  \x1b[31mThe API service was not started.\x1b[0m\n"));
  EXPECT_THAT(FinalMessageText(successful(), true),
              HasSubstr("\x1b[32mThe installation has been completed successfully\x1b[0m"));
  EXPECT_THAT(FinalMessageText(successful(), true), HasSubstr("\x1b[36m    ____"));
}

// Points standard output at `fd` for the life of the object.
class RedirectedStdout {
 public:
  // The old output must be duplicated before dup2 replaces it, or there would be nothing to go
  // back to. The switch is made on the descriptor, so text still waiting in a stdio buffer when
  // the object dies would go to the restored output.
  explicit RedirectedStdout(int fd) : saved_(::dup(STDOUT_FILENO)) { ::dup2(fd, STDOUT_FILENO); }
  ~RedirectedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // A copy would hold the same saved descriptor and restore and close it a second time.
  RedirectedStdout(const RedirectedStdout&) = delete;
  RedirectedStdout& operator=(const RedirectedStdout&) = delete;

 private:
  int saved_;
};

// What PrintFinalMessage shows on a terminal of type `term`.
std::string shownOnTerminal(const char* term) {
  testing::PseudoTerminal terminal;
  {
    // The inner block ends before the terminal is read, so by then standard output is back in
    // place and the test's own messages do not land on the terminal.
    const testing::ScopedEnv type("TERM", term);
    const RedirectedStdout redirected(terminal.Terminal());
    // An empty format gives the text report, like "text".
    PrintFinalMessage(withIssues(), "");
  }
  // These are the last words of the last issue, so once they show up the whole report has arrived.
  return terminal.ShownUntil("100% wrong");
}

TEST_F(FinalMessageTextTest, ATerminalGetsColoursUnlessItsTypeIsDumb) {
  EXPECT_THAT(shownOnTerminal("xterm"), HasSubstr("\x1b[32mUsername:\x1b[0m \x1b[37malice@panel.test\x1b[0m"));
  const std::string dumb = shownOnTerminal("dumb");
  EXPECT_THAT(dumb, HasSubstr("Username: alice@panel.test"));
  EXPECT_EQ(dumb.find('\x1b'), std::string::npos);

  // /dev/null is a device but not a terminal, so even a terminal type that supports colour must
  // not turn colours on.
  const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_FALSE(ColoursWanted(file, "xterm"));
  ::close(file);
}

}  // namespace
}  // namespace mivra::install
