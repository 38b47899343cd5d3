// Questions answered in a pseudo-terminal, key by key, and over a pipe.
#include "cli/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <future>
#include <string>

#include "support/pseudo_terminal.h"

namespace mivra::cli {
namespace {

using namespace std::string_literals;

// With two entries the accepted numbers are 1 and 2, so the cases below use 0 and 3 as the nearest
// refused numbers on either side.
const std::vector<std::string> kChoices = {"Accept and continue", "Quit"};

// Choose has to run on a second thread: it waits for keys that the test thread types from the
// other side of the terminal. A new terminal for each case keeps old screen text out of the next
// comparison.
TEST(PromptTest, ChoiceAnswersOnATerminal) {
  struct Case {
    std::string keys;
    // The alternative held here selects the assertions: an int is the expected choice, a text is
    // the expected error message.
    std::variant<int, std::string_view> outcome;
  };
  // 99999999999 does not fit a 32-bit int and still has to count as out of range, not as text. In
  // the last case \x7f erases the 3, so the line entered is 1; its literal is split because
  // "\x7f1" would read as one longer hex escape.
  const Case cases[] = {
      {"1\r", 1},
      {"2\r", 2},
      {"3\r", kOutOfRange},
      {"0\r", kOutOfRange},
      {"99999999999\r", kOutOfRange},
      {"yes\r", kNotANumber},
      {"+1\r", kNotANumber},
      {"\r", kEmptyAnswer},
      {"\x03", kInterrupted},
      {"3\x7f"
       "1\r",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    testing::PseudoTerminal terminal;
    Prompt prompt(terminal.Terminal(), terminal.Terminal());
    auto answer = std::async(std::launch::async, [&] { return prompt.Choose("Accept?", kChoices); });
    // Waiting for the request before typing lets the whole screen be compared while no echoed key
    // is mixed into it.
    EXPECT_EQ(terminal.ShownUntil("Enter a number: "),
              "Accept?\n\n1. Accept and continue\n2. Quit\n\nEnter a number: ");
    terminal.Type(c.keys);
    const core::Result<int> result = answer.get();
    if (std::holds_alternative<int>(c.outcome)) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(*result, std::get<int>(c.outcome));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), std::get<std::string_view>(c.outcome));
    }
  }
}

TEST(PromptTest, TextAnswersTakeTheProposalOnEnterAndAreCheckedOtherwise) {
  int checked = 0;
  // The check runs on the prompt's thread and writes the test's counter; reading the counter only
  // after answer.get() keeps the two threads apart.
  const AnswerCheck check = [&checked](const std::string& answer) -> core::Result<void> {
    ++checked;
    if (answer.find('@') == std::string::npos) return std::unexpected(core::Error("not an address: " + answer));
    return {};
  };
  struct Case {
    std::optional<std::string> proposal;
    std::string keys;
    std::string outcome;  // the answer, or the error's text
    bool ok;
    int checks;
  };
  // A count of 0 means the answer never reached the check: Enter took the proposal, or there was
  // nothing to check. In the fifth case two erasures empty "a@", then b is typed, the control byte
  // \x01 is dropped and "@c" follows, which leaves "b@c".
  const Case cases[] = {
      {"10.0.0.1", "\r", "10.0.0.1", true, 0},
      {std::nullopt, "\r", std::string(kEmptyAnswer), false, 0},
      {std::nullopt, "admin\r", "not an address: admin", false, 1},
      {"proposed", "a@b.c\r", "a@b.c", true, 1},
      {std::nullopt,
       "a@\x7f\x7f"
       "b\x01@c\r",
       "b@c", true, 1},
      {"proposed", "ab\x03", std::string(kInterrupted), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    checked = 0;
    testing::PseudoTerminal terminal;
    Prompt prompt(terminal.Terminal(), terminal.Terminal());
    auto answer = std::async(std::launch::async, [&] { return prompt.Ask("Which?", c.proposal, check); });
    const std::string request = c.proposal ? "Enter a value (Default is " + *c.proposal + "): " : "Enter a value: ";
    EXPECT_EQ(terminal.ShownUntil(request), "Which?\n" + request);
    terminal.Type(c.keys);
    const core::Result<std::string> result = answer.get();
    EXPECT_EQ(result ? *result : result.error().Message(), c.outcome);
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(checked, c.checks);
  }
}

TEST(PromptTest, TheTerminalIsRestoredAndTypedKeysAreEchoed) {
  testing::PseudoTerminal terminal;
  // Read before the prompt exists, so this is the state that has to come back.
  termios before{};
  ASSERT_EQ(::tcgetattr(terminal.Terminal(), &before), 0);
  Prompt prompt(terminal.Terminal(), terminal.Terminal());
  auto answer = std::async(std::launch::async, [&] { return prompt.Ask("Mail?", std::nullopt); });
  terminal.ShownUntil("Enter a value: ");
  terminal.Type(
      "ab\x7f"
      "c\r");
  ASSERT_TRUE(answer.get());
  // ShownUntil returns the screen from its beginning, so the question is included again. Erasing
  // the b is echoed as backspace, space, backspace: step left, blank the character, step left
  // again, after which c takes its place.
  EXPECT_EQ(terminal.ShownUntil("c\n\n"), "Mail?\nEnter a value: ab\b \bc\n\n");
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal.Terminal(), &after), 0);
  // The local flags hold echo and line editing, the input flags the translation of typed
  // characters; a change left in either would outlast the prompt.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(PromptTest, AnswersOverAPipeAreReadByLine) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The count is 2 bytes for the first line and 18 for the second. So few bytes fit the pipe's
  // buffer without a reader, and closing the write end afterwards makes the third question meet
  // the end of input.
  ASSERT_EQ(::write(pipe_fds[1], "1\nadmin@example.com\n", 20), 20);
  ::close(pipe_fds[1]);
  Prompt prompt(pipe_fds[0], output);
  // The first question must take its own line only, or the address would be lost to the next one.
  // An error becomes 0, which no choice has.
  EXPECT_EQ(prompt.Choose("Accept?", kChoices).value_or(0), 1);
  EXPECT_EQ(prompt.Ask("Mail?", std::nullopt).value_or(""), "admin@example.com");
  // The end of input is not the same as Enter: the proposal is not taken, and the question fails.
  const auto ended = prompt.Ask("Host?", "node-1");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "EOF");
  ::close(pipe_fds[0]);
  ::close(output);
}

}  // namespace
}  // namespace mivra::cli
